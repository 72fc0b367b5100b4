#include "Remotes/XMLLayoutParser.h"

#include <istream>

#include <Poco/Format.h>
#include <Poco/Logger.h>
#include <Poco/SAX/Attributes.h>
#include <Poco/SAX/InputSource.h>
#include <Poco/SAX/LexicalHandler.h>
#include <Poco/SAX/SAXException.h>
#include <Poco/SAX/SAXParser.h>
#include <Poco/SAX/XMLReader.h>

#include "Util/StringUtils.h"

namespace {

// Refuses a document type declaration when it begins, before the parser has read
// (let alone expanded) any entity declared in it: the system's XML library can be
// driven out of memory or stack by nested entities.
class NoDtdHandler : public Poco::XML::LexicalHandler
{
public:
    void startDTD(const Poco::XML::XMLString&, const Poco::XML::XMLString&, const Poco::XML::XMLString&) override
    {
        throw Poco::XML::SAXException("document type declarations are not allowed in layouts");
    }
    void endDTD() override {}
    void startEntity(const Poco::XML::XMLString&) override {}
    void endEntity(const Poco::XML::XMLString&) override {}
    void startCDATA() override {}
    void endCDATA() override {}
    void comment(const Poco::XML::XMLChar[], int, int) override {}
};

bool isBlankRun(const Poco::XML::XMLChar* text, int length)
{
    for (int i = 0; i < length; ++i)
    {
        const char c = text[i];
        if (!(c == ' ' || (c >= '\t' && c <= '\r')))
            return false;
    }
    return true;
}

const std::string& nameOf(const Poco::XML::XMLString& localName, const Poco::XML::XMLString& qname)
{
    return localName.empty() ? qname : localName;
}

std::string attributeValue(const Poco::XML::Attributes& attributes, const std::string& name)
{
    return attributes.getValue(Poco::XML::XMLString(), name);
}

} // namespace

XMLLayoutParser::XMLLayoutParser(const Poco::Path& dir, Layout& layout)
    : LayoutParser(dir), _logger(Poco::Logger::get("XMLLayoutParser")), _layout(&layout)
{
    _states.push_back(Before);
}

XMLLayoutParser::~XMLLayoutParser() = default;

void XMLLayoutParser::parse(std::istream& in)
{
    NoDtdHandler noDtd;
    Poco::XML::SAXParser parser;
    parser.setFeature(Poco::XML::XMLReader::FEATURE_EXTERNAL_GENERAL_ENTITIES, false);
    parser.setFeature(Poco::XML::XMLReader::FEATURE_EXTERNAL_PARAMETER_ENTITIES, false);
    parser.setProperty(Poco::XML::XMLReader::PROPERTY_LEXICAL_HANDLER,
                       static_cast<Poco::XML::LexicalHandler*>(&noDtd));
    parser.setContentHandler(this);
    Poco::XML::InputSource source(in);
    parser.parse(&source);
}

std::string XMLLayoutParser::unescape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] != '\\')
        {
            out += text[i];
            continue;
        }
        if (++i == text.size())
            break;
        switch (text[i])
        {
        case '\\': out += '\\'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        default:
        {
            // The whole escaped character is dropped: leaving the continuation bytes of
            // a multi-byte one behind would send phones malformed UTF-8.
            const std::size_t start = i;
            const unsigned char lead = static_cast<unsigned char>(text[i]);
            const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            while (i + 1 < text.size() && i + 1 - start < length &&
                   (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80)
                ++i;
            _logger.warning("unknown escape code: " + text.substr(start, i + 1 - start));
        }
        }
    }
    return out;
}

std::string XMLLayoutParser::toText(const std::string& text)
{
    return unescape(text);
}

void XMLLayoutParser::setDocumentLocator(const Poco::XML::Locator*) {}
void XMLLayoutParser::startDocument() {}
void XMLLayoutParser::endDocument() {}
void XMLLayoutParser::ignorableWhitespace(const Poco::XML::XMLChar[], int, int) {}
void XMLLayoutParser::processingInstruction(const Poco::XML::XMLString&, const Poco::XML::XMLString&) {}
void XMLLayoutParser::startPrefixMapping(const Poco::XML::XMLString&, const Poco::XML::XMLString&) {}
void XMLLayoutParser::endPrefixMapping(const Poco::XML::XMLString&) {}
void XMLLayoutParser::skippedEntity(const Poco::XML::XMLString&) {}

void XMLLayoutParser::startElement(const Poco::XML::XMLString&, const Poco::XML::XMLString& localName,
                                   const Poco::XML::XMLString& qname, const Poco::XML::Attributes& attributes)
{
    if (_states.size() > kMaxDepth)
        throw Poco::XML::SAXException(Poco::format("layout nested deeper than %z elements", kMaxDepth));
    const std::string& name = nameOf(localName, qname);
    const int state = _states.back();
    if (state == Ignored)
    {
        _states.push_back(Ignored);
        return;
    }
    if (state == Before)
    {
        if (!iequals(name, "layout"))
        {
            _logger.warning("expecting <layout> tag");
            _states.push_back(Ignored);
            return;
        }
        _states.push_back(InLayout);
        _layout->setDefault(Control().setType(20));
        _controls.assign(1, &_layout->mutableDefault());
        for (int i = 0; i < attributes.getLength(); ++i)
        {
            const std::string& attribute = nameOf(attributes.getLocalName(i), attributes.getQName(i));
            setLayoutProperty(*_layout, attribute, attributes.getValue(i),
                              attributeValue(attributes, attribute + "-help"));
        }
        return;
    }
    const char type = typeCode(name);
    if (type == static_cast<char>(129))
    {
        _states.push_back(Ignored);
        return;
    }
    if (++_controlCount > kMaxControls)
        throw Poco::XML::SAXException(Poco::format("layout holds more than %z controls", kMaxControls));
    _states.push_back(InControl);
    Control& parent = *_controls.back();
    if (!parent.hasChildren())
        parent.setChildren(std::vector<Control>());
    // Children are appended to the innermost open control only, so the addresses of
    // the open ancestors on _controls stay valid.
    parent.mutableChildren().emplace_back();
    Control& control = parent.mutableChildren().back();
    _controls.push_back(&control);
    control.setType(type);
    // The help of an attribute without one of its own: the element's text, else its icon.
    std::string fallbackHelp = attributeValue(attributes, "text");
    if (fallbackHelp.empty())
        fallbackHelp = attributeValue(attributes, "icon");
    for (int i = 0; i < attributes.getLength(); ++i)
    {
        const std::string& attribute = nameOf(attributes.getLocalName(i), attributes.getQName(i));
        const std::string help = attributeValue(attributes, attribute + "-help");
        setControlProperty(control, attribute, attributes.getValue(i), help.empty() ? fallbackHelp : help);
    }
    if (!control.hasID())
        control.setID(generateId(name));
}

void XMLLayoutParser::endElement(const Poco::XML::XMLString&, const Poco::XML::XMLString&,
                                 const Poco::XML::XMLString&)
{
    if (_states.size() <= 1)
        return;
    const int ended = _states.back();
    _states.pop_back();
    if (ended == Ignored)
        return;
    const int top = _states.back();
    if ((top == InLayout || top == InControl) && !_controls.empty())
        _controls.pop_back();
}

void XMLLayoutParser::characters(const Poco::XML::XMLChar ch[], int start, int length)
{
    if (_states.back() != InControl || length <= 0 || isBlankRun(ch + start, length))
        return;
    Control& control = *_controls.back();
    if (!control.hasText())
        control.setText(unescape(std::string(ch + start, static_cast<std::size_t>(length))));
}
