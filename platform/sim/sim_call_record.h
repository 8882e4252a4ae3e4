// The record of one call that crossed the simulated system call surface. A run
// makes a few calls for each interface of the bus, so a record holds its numbers
// in place rather than in memory of its own.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velkaro::sim {

// The numeric arguments of one call, in call order.
class CallArgs {
  public:
    // No call of the seam has more numeric arguments than this.
    static constexpr std::size_t kMax = 4;

    CallArgs(std::initializer_list<std::uint64_t> args) : size_(args.size()) {
        if (args.size() > kMax) {
            throw std::logic_error("a call with more numeric arguments than a record holds");
        }
        std::copy(args.begin(), args.end(), values_.begin());
    }

    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    std::uint64_t operator[](std::size_t i) const { return values_[i]; }
    const std::uint64_t* begin() const { return values_.data(); }
    const std::uint64_t* end() const { return values_.data() + size_; }

    // The same numbers in the same order, as a test writes them.
    friend bool operator==(const CallArgs& args, const std::vector<std::uint64_t>& numbers) {
        return std::equal(args.begin(), args.end(), numbers.begin(), numbers.end());
    }
    friend std::ostream& operator<<(std::ostream& out, const CallArgs& args) {
        out << '{';
        for (std::size_t i = 0; i < args.size(); ++i) {
            out << (i == 0 ? "" : ", ") << args[i];
        }
        return out << '}';
    }

  private:
    std::array<std::uint64_t, kMax> values_{};
    std::size_t size_;
};

// One call that crossed the seam, for checking order and arguments.
struct CallRecord {
    std::string_view name;  // the function's own name, which outlives every record
    // Numeric arguments in call order (handles, sizes, flags, booleans as 0/1).
    // Pointer and record arguments are left out, and so are the null arguments
    // the seam already omits.
    CallArgs args;
    std::string text;  // the path for CreateFileA, the name for CreateEventA
};

}  // namespace velkaro::sim
