#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Util/ByteVector.h"

// The source that every record builds itself from: the items of a stream of tagged,
// named members, with the tag codes of ObjectWriter. Readers of outside input do not
// fail loudly: at the end of their data (or past one of their limits) `next` gives 0.
// An implementation is used by one thread at a time.
class ObjectReader
{
public:
    virtual ~ObjectReader() = default;

    // Moves to the next item and gives its tag; 0 at the end of the current object or
    // array, and from the end of the data on.
    virtual int next() = 0;
    // The name of the current item.
    virtual std::string readName() = 0;
    virtual int32_t readInt() = 0;
    virtual bool readBool() = 0;
    virtual std::string readString() = 0;
    virtual ByteVector readData() = 0;
    // A signed 8-bit value.
    virtual char readByte() = 0;
    virtual double readDouble() = 0;

    // Called by the record code before it descends into a nested object, a list or a
    // skipped container, with the bytes that building it adds to the decode's result
    // (the record's size for a list element or a nested record, else 0). False means
    // the reader refuses to go deeper or to build more: it has then ended its data, and
    // `leave` is not called. The default admits everything.
    virtual bool enter(std::size_t size);
    // Called after a descent that `enter` admitted.
    virtual void leave();
    // Called before the record code allocates `size` bytes more that the decode holds
    // (the new buffer of a growing list). False means the reader refuses: it has then
    // ended its data. The default admits everything.
    virtual bool charge(std::size_t size);
    // Gives back bytes charged before whose memory is freed (the old buffer of a list
    // that grew).
    virtual void release(std::size_t size);
};
