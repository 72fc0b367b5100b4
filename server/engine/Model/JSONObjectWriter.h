#pragma once

#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "Model/ObjectWriter.h"

// Builds a JSON document from the calls of the record code: records become objects,
// lists arrays, bytes signed integers and data Base64 texts. Holds a stack of open
// containers, each a pending name and a value; the container opened first is the
// document and is never closed. Used by one thread at a time.
class JSONObjectWriter : public ObjectWriter
{
public:
    JSONObjectWriter();
    JSONObjectWriter(const JSONObjectWriter&) = delete;
    JSONObjectWriter& operator=(const JSONObjectWriter&) = delete;
    ~JSONObjectWriter() override;

    // 1 and 2 open an object, 6 an array; 0 closes the top container into the one
    // below it (appended to an array, stored under its name in an object), except the
    // document. Other tags are ignored.
    void writeTag(const int& tag) override;
    // Sets the pending name of the top container.
    void writeName(const std::string& name) override;
    // Members are appended when the top container is an array, else stored under the key.
    void writeInt(const std::string& key, const int32_t& value) override;
    void writeBool(const std::string& key, const bool& value) override;
    void writeString(const std::string& key, const std::string& value) override;
    // Standard Base64 with padding and without line breaks.
    void writeData(const std::string& key, const ByteVector& value) override;
    void writeByte(const std::string& key, const char& value) override;
    void writeDouble(const std::string& key, const double& value) override;

    // The document in jsoncpp's styled layout, with a line feed at the end; containers
    // still open are not part of it. "null" and a line feed when nothing was opened.
    std::string toString() const;

private:
    void store(const std::string& key, Json::Value value);

    std::vector<std::pair<std::string, Json::Value>> _stack;
};
