/*
 * Copies each line's text to the end of the newest block and keeps a string_view to that copy in
 * lines_, so adding or inserting a line never moves text already stored, and every view stays
 * valid until Clear.
 */
#include "platform/sim/sim_line_list.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

namespace velkaro::sim {

namespace {
// A small list stays in its first block; a large one goes on in huge pages.
constexpr std::size_t kFirstBlockSize = std::size_t{64} << 10U;
constexpr std::size_t kHugePage = std::size_t{2} << 20U;  // on x86-64
}  // namespace

// The delete must be given the same alignment as the new that allocated the block, so each block
// carries it.
void LineList::BlockDelete::operator()(char* block) const { ::operator delete[](block, alignment); }

std::string_view LineList::Keep(std::string_view line) {
    // An empty line needs no storage, so it gets an empty view and no block is allocated for it.
    if (line.empty()) {
        return {};
    }
    // When the line does not fit, the rest of the current block is left unused and a new block is
    // started.
    if (blocks_.empty() || blockSize_ - blockUsed_ < line.size()) {
        const bool first = blocks_.empty();
        // A line longer than a block gets a block of exactly its size: a 3 MiB line after the
        // first block gets a 3 MiB block, not a 2 MiB one.
        blockSize_ = std::max(first ? kFirstBlockSize : kHugePage, line.size());
        const std::align_val_t alignment{first ? alignof(std::max_align_t) : kHugePage};
        blocks_.emplace_back(static_cast<char*>(::operator new[](blockSize_, alignment)),
                             BlockDelete{alignment});
        blockUsed_ = 0;
    }
    char* const start = blocks_.back().get() + blockUsed_;
    std::memcpy(start, line.data(), line.size());
    blockUsed_ += line.size();
    return {start, line.size()};
}

void LineList::Add(std::string_view line) { lines_.push_back(Keep(line)); }

void LineList::Insert(std::size_t index, std::string_view line) {
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(index), Keep(line));
}

void LineList::Clear() {
    lines_.clear();
    blocks_.clear();
    blockUsed_ = 0;
    blockSize_ = 0;
}

std::vector<std::string> LineList::Copy() const { return {lines_.begin(), lines_.end()}; }

}  // namespace velkaro::sim
