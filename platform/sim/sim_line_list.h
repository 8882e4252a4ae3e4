// The lines of a simulated list box, their text kept in large blocks that never
// move: a large world's status list has hundreds of thousands of lines, and a
// string of its own for each would cost an allocation per line, while one growing
// buffer would copy all of it each time it grows. A list that outgrows its first
// block goes on in blocks of the size and alignment of a huge page, so that where
// the system backs memory with huge pages, one page fault serves a whole block.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace velkaro::sim {

class LineList {
  public:
    void Add(std::string_view line);
    // index must be at most size().
    void Insert(std::size_t index, std::string_view line);
    void Clear();

    std::size_t size() const { return lines_.size(); }
    bool empty() const { return lines_.empty(); }
    std::string_view operator[](std::size_t index) const { return lines_[index]; }
    // A copy of every line, for comparing a whole list in a test.
    std::vector<std::string> Copy() const;

  private:
    // Copies line into the last block, or a fresh one when it does not fit.
    std::string_view Keep(std::string_view line);

    struct BlockDelete {
        std::align_val_t alignment;
        void operator()(char* block) const;
    };
    std::vector<std::unique_ptr<char[], BlockDelete>> blocks_;
    std::size_t blockUsed_ = 0;
    std::size_t blockSize_ = 0;
    std::vector<std::string_view> lines_;  // into blocks_
};

}  // namespace velkaro::sim
