#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

#include <Poco/SAX/ContentHandler.h>

#include "Remotes/LayoutParser.h"

namespace Poco { class Logger; }

// Reads a layout XML document into a Layout: the root "layout" element's attributes
// are layout attributes, nested control elements (named by control type) become the
// Default control's tree, and character data becomes a control's text. One object
// per document, on one thread.
class XMLLayoutParser : public Poco::XML::ContentHandler, public LayoutParser
{
public:
    // Documents deeper than this many elements, or with more control elements than
    // kMaxControls, are refused (Poco::XML::SAXException).
    static const std::size_t kMaxDepth = 64;
    static const std::size_t kMaxControls = 10000;

    // Fills `layout` in place; the caller keeps it and must outlive the parse.
    XMLLayoutParser(const Poco::Path& dir, Layout& layout);
    ~XMLLayoutParser() override;

    // Parses the document with this object as its content handler. A document with
    // a DTD is refused before any of it is expanded; malformed XML, a refused
    // document and a failed attribute (an unreadable image) throw. What was set
    // before stays in the layout.
    void parse(std::istream& in);

    // Backslash escapes: \\ \n \r \t; another escaped character is dropped with a warning.
    virtual std::string unescape(const std::string& text);
    std::string toText(const std::string& text) override;

    void setDocumentLocator(const Poco::XML::Locator* locator) override;
    void startDocument() override;
    void endDocument() override;
    void startElement(const Poco::XML::XMLString& uri, const Poco::XML::XMLString& localName,
                      const Poco::XML::XMLString& qname, const Poco::XML::Attributes& attributes) override;
    void endElement(const Poco::XML::XMLString& uri, const Poco::XML::XMLString& localName,
                    const Poco::XML::XMLString& qname) override;
    void characters(const Poco::XML::XMLChar ch[], int start, int length) override;
    void ignorableWhitespace(const Poco::XML::XMLChar ch[], int start, int length) override;
    void processingInstruction(const Poco::XML::XMLString& target, const Poco::XML::XMLString& data) override;
    void startPrefixMapping(const Poco::XML::XMLString& prefix, const Poco::XML::XMLString& uri) override;
    void endPrefixMapping(const Poco::XML::XMLString& prefix) override;
    void skippedEntity(const Poco::XML::XMLString& name) override;

private:
    enum State
    {
        Before = 0,
        InLayout = 1,
        InControl = 2,
        Ignored = 3
    };

    Poco::Logger& _logger;
    std::vector<int> _states;
    Layout* _layout;
    std::vector<Control*> _controls;
    std::size_t _controlCount = 0;
};
