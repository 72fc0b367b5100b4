#pragma once

#include <cstddef>

// What one decode of outside input may build. A list element of three input bytes
// becomes a whole record of hundreds of bytes, an empty nested object of a few bytes a
// nested record; and the record reads recurse once per nesting level. Every object
// reader therefore bounds both, and ends its data when a limit is reached.
struct DecodeLimits
{
    // Nested objects, lists and list elements below the record being read; the deepest
    // layouts that remotes declare stay far below it.
    int maxDepth = 64;
    // Bytes of lists and nested records one decode may hold at once: the floor plus
    // the per-byte factor times the input size (the input seen so far, for a binary
    // reader). Lists are charged at their capacity, old and new buffer while they
    // grow, so the bound holds for the heap. No packet a client sends legitimately
    // comes near it: a layout of thousands of controls fits the floor.
    std::size_t buildFloor = std::size_t(8) << 20;
    std::size_t buildPerInputByte = 4;
};

// What the allocator adds to every block; nested records are charged with it.
constexpr std::size_t kHeapBlockOverhead = 16;

// The depth and build account of one reader. Used by one thread at a time.
class DecodeAccount
{
public:
    explicit DecodeAccount(const DecodeLimits& limits = DecodeLimits()) : _limits(limits) {}

    void setLimits(const DecodeLimits& limits) { _limits = limits; }

    // Admits one descent building `size` bytes, given the input size that counts
    // against the build limit; false (and nothing counted) past a limit.
    bool enter(std::size_t size, std::size_t inputSize)
    {
        if (_depth >= _limits.maxDepth)
        {
            _limitReached = true;
            return false;
        }
        if (!charge(size, inputSize))
            return false;
        ++_depth;
        return true;
    }

    // Admits `size` more bytes held, given the input size; false (and nothing
    // counted) past the build limit.
    bool charge(std::size_t size, std::size_t inputSize)
    {
        const std::size_t allowed = _limits.buildFloor + _limits.buildPerInputByte * inputSize;
        if (size > allowed || _built > allowed - size)
        {
            _limitReached = true;
            return false;
        }
        _built += size;
        return true;
    }

    // Gives back bytes charged before that are freed again.
    void release(std::size_t size) { _built -= size < _built ? size : _built; }

    void leave()
    {
        if (_depth > 0)
            --_depth;
    }

    // True once a descent was refused.
    bool limitReached() const { return _limitReached; }
    // Bytes of lists and nested records held now, as charged.
    std::size_t built() const { return _built; }

private:
    DecodeLimits _limits;
    int _depth = 0;
    std::size_t _built = 0;
    bool _limitReached = false;
};
