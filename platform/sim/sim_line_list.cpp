#include "platform/sim/sim_line_list.h"

#include <algorithm>
#include <cstring>

namespace velkaro::sim {

namespace {
constexpr std::size_t kBlockSize = 64 * 1024;
}

std::string_view LineList::Keep(std::string_view line) {
    if (line.empty()) {
        return {};
    }
    if (blocks_.empty() || blockSize_ - blockUsed_ < line.size()) {
        blockSize_ = std::max(kBlockSize, line.size());
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(blockSize_));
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
