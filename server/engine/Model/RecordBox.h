#pragma once

#include <memory>
#include <new>
#include <utility>

// The storage of one nested record field. The record is allocated only when the field
// is filled (set, mutable access or a read), so a Control with 22 event actions costs a
// pointer for each one it leaves empty. An empty box reads as a new record: one shared
// instance per type, which is never written. Copies are deep; a move takes the
// allocation along. A reference from `value` stays valid until the box is filled,
// assigned or destroyed; one from `mutableValue` until it is assigned or destroyed.
// Used by one thread at a time, like the record that holds it.
template <class T>
class RecordBox
{
public:
    RecordBox() noexcept = default;
    RecordBox(const RecordBox& other) : _value(other._value ? new T(*other._value) : nullptr) {}
    RecordBox(RecordBox&& other) noexcept = default;
    RecordBox& operator=(const RecordBox& other)
    {
        if (!other._value)
            _value.reset();
        else if (_value)
            *_value = *other._value;
        else
            _value.reset(new T(*other._value));
        return *this;
    }
    RecordBox& operator=(RecordBox&& other) noexcept = default;
    ~RecordBox() = default;

    const T& value() const { return _value ? *_value : empty(); }

    T& mutableValue()
    {
        if (!_value)
            _value.reset(new T());
        return *_value;
    }

    void set(const T& value)
    {
        if (_value)
            *_value = value;
        else
            _value.reset(new T(value));
    }

    void set(T&& value)
    {
        if (_value)
            *_value = std::move(value);
        else
            _value.reset(new T(std::move(value)));
    }

    // Replaces the value by a new record and gives it to be filled in place.
    T& renew()
    {
        _value.reset(new T());
        return *_value;
    }

private:
    // Built on first use and never destroyed, so it outlives every record, also those
    // that threads still hold while the program exits.
    static const T& empty()
    {
        alignas(T) static unsigned char storage[sizeof(T)];
        static const T* const instance = new (storage) T();
        return *instance;
    }

    std::unique_ptr<T> _value;
};
