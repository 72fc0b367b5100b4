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
    // Bytes of list elements and nested records one decode may build: the floor plus
    // the per-byte factor times the input size (the input seen so far, for a binary
    // reader).
    std::size_t buildFloor = std::size_t(8) << 20;
    std::size_t buildPerInputByte = 16;
};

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
        const std::size_t allowed = _limits.buildFloor + _limits.buildPerInputByte * inputSize;
        if (size > allowed || _built > allowed - size)
        {
            _limitReached = true;
            return false;
        }
        _built += size;
        ++_depth;
        return true;
    }

    void leave()
    {
        if (_depth > 0)
            --_depth;
    }

    // True once a descent was refused.
    bool limitReached() const { return _limitReached; }
    // Bytes of list elements and nested records admitted so far.
    std::size_t built() const { return _built; }

private:
    DecodeLimits _limits;
    int _depth = 0;
    std::size_t _built = 0;
    bool _limitReached = false;
};
