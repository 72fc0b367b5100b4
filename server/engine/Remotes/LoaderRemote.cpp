// Loading one remote folder: metadata, files, layout, icon, registration.
#include "Remotes/Loader.h"

#include <fstream>
#include <stdexcept>

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Format.h>
#include <Poco/Logger.h>
#include <Poco/Path.h>
#include <Poco/SAX/SAXException.h>
#include <Poco/Util/PropertyFileConfiguration.h>

#include "App/Engine.h"
#include "Remotes/CoreFactory.h"
#include "Remotes/LoaderOutput.h"
#include "Remotes/RemoteId.h"
#include "Remotes/Remotes.h"
#include "Remotes/Scanner.h"
#include "Remotes/XMLLayoutParser.h"
#include "Util/AtomicFile.h"
#include "Util/StringUtils.h"

namespace {

// Length of the well-formed UTF-8 sequence at text[i], or 0 when it is not one.
std::size_t sequenceLength(const std::string& text, std::size_t i)
{
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    unsigned int point = 0;
    if (c < 0x80)
        return 1;
    if (c >= 0xC2 && c <= 0xDF)
        length = 2, point = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF)
        length = 3, point = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4)
        length = 4, point = c & 0x07;
    else
        return 0;
    if (i + length > text.size())
        return 0;
    for (std::size_t k = 1; k < length; ++k)
    {
        const unsigned char next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80)
            return 0;
        point = (point << 6) | (next & 0x3F);
    }
    const bool overlong = (length == 3 && point < 0x800) || (length == 4 && point < 0x10000);
    if (overlong || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
        return 0;
    return length;
}

bool isIdChar(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

void appendActions(std::vector<Action>& list, const std::vector<Action>& more)
{
    list.insert(list.end(), more.begin(), more.end());
}

// The error of one step of a load, already in its final words.
class StepError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

} // namespace

std::string Loader::deriveRemoteId(const RemoteMeta& meta)
{
    const std::string text = meta.author + "." + meta.name;
    std::string id;
    for (std::size_t i = 0; i < text.size();)
    {
        const std::size_t length = sequenceLength(text, i);
        if (length == 0)
        {
            // Not UTF-8: kept, so the id check refuses it as not alpha-numeric
            // instead of the walk guessing a length and reading past the text.
            id += text[i++];
            continue;
        }
        if (length == 1 && isIdChar(static_cast<unsigned char>(text[i])))
            id += text[i];
        i += length;
    }
    return id;
}

bool Loader::readMeta(const std::string& path, RemoteMeta& meta)
{
    Poco::AutoPtr<Poco::Util::PropertyFileConfiguration> file(new Poco::Util::PropertyFileConfiguration(path));
    meta.name = file->getString("meta.name", "");
    meta.author = file->getString("meta.author", "");
    meta.id = file->getString("meta.id", "");
    if (meta.id.empty() && meta.name.empty())
        throw std::runtime_error("missing remote name or id: " + path);
    if (meta.id.empty() && meta.author.empty())
        throw std::runtime_error("missing remote author or id: " + path);
    if (meta.id.empty())
        meta.id = deriveRemoteId(meta);
    std::string reason;
    if (!isBuiltInRemoteId(meta.id) && !validateRemoteId(meta.id, reason))
        throw std::runtime_error("invalid remote id (" + reason + "): " + path);

    meta.remote = file->getString("meta.remote", "");
    meta.layout = file->getString("meta.layout", "");
    meta.icon = file->getString("meta.icon", "");
    meta.settings = file->getString("meta.settings", "");
    meta.enabled = file->getBool("meta.enabled", true);
    meta.hidden = file->getBool("meta.hidden", false);
    meta.version = file->getInt("meta.version", 1);
    meta.description = file->getString("meta.description", "");
    meta.friendly = file->getString("meta.friendly", "");
    meta.url = file->getString("meta.url", "");
    meta.irSend = file->getBool("meta.ir.send", false);
    meta.irLearn = file->getBool("meta.ir.learn", false);
    meta.irFormat = file->getString("meta.ir.format", "");
    meta.tagsCategory = file->getString("meta.tags.category", "");
    meta.tagsBrand = file->getString("meta.tags.brand", "");
    meta.tagsModel = file->getString("meta.tags.model", "");
    meta.tagsVersion = file->getString("meta.tags.version", "");

    meta.platform = toLower(file->getString("meta.platform", ""));
    if (!meta.platform.empty() && meta.platform.find("lin") == std::string::npos)
    {
        _logger.information(Poco::format("skipping remote for platform: %s", meta.platform));
        return false;
    }
    meta.instanceMode = iequals(file->getString("meta.instance", ""), "single") ? 0 : 1;
    const std::string start = file->getString("meta.start", "");
    meta.startMode = (iequals(start, "auto") || iequals(start, "automatic")) ? 0 : 1;
    return true;
}

Poco::Path Loader::joinPath(const Poco::Path& folder, const Poco::Path& name)
{
    const Poco::Path expanded(Poco::Path::expand(name.toString()));
    if (expanded.isAbsolute())
        return expanded;
    Poco::Path joined(folder);
    joined.makeDirectory();
    joined.resolve(name);
    return joined;
}

Poco::Path Loader::variantFileName(const Poco::Path& path, const std::string& suffix)
{
    Poco::Path variant(path);
    const std::string name = path.getFileName();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos)
        variant.setFileName(name + "_" + suffix);
    else
        variant.setFileName(name.substr(0, dot) + "_" + suffix + name.substr(dot));
    return variant;
}

bool Loader::findRemoteFile(const Poco::Path& folder, std::string& field, const std::string& defaultName,
                            Poco::Path& found)
{
    const bool named = !field.empty();
    const Poco::Path joined = joinPath(folder, Poco::Path(named ? field : defaultName));
    for (const Poco::Path& candidate :
         {variantFileName(joined, "linux"), variantFileName(joined, "lin"), joined})
    {
        if (Poco::File(candidate).exists())
        {
            found = candidate;
            field = candidate.toString();
            return true;
        }
    }
    field = joined.toString();
    if (named)
        throw std::runtime_error("could not find file: " + field);
    return false;
}

bool Loader::loadSettingsFile(const Poco::Path& path, Poco::SharedPtr<Remote> remote)
{
    const std::string text = path.toString();
    if (!Poco::File(path).exists())
        return false;
    remote->settings.load(text);
    remote->meta.settings = text;
    return true;
}

bool Loader::readFileBytes(const std::string& path, ByteVector& bytes)
{
    bytes.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool Loader::loadLayoutFile(const Poco::Path& path, Poco::SharedPtr<Remote> remote)
{
    const std::string text = path.toString();
    std::ifstream in(text, std::ios::binary);
    if (!in)
        return false;
    try
    {
        in.seekg(0, std::ios::end);
        const std::streamoff size = in.tellg();
        in.seekg(0, std::ios::beg);
        if (size > static_cast<std::streamoff>(kMaxLayoutBytes))
            throw std::runtime_error(Poco::format("layout file larger than %z bytes", kMaxLayoutBytes));
        XMLLayoutParser parser(path.parent(), remote->layout);
        parser.parse(in);
        Layout& layout = remote->layout;
        layout.setID(remote->id);
        remote->meta.layout = text;
        const std::vector<Action>& declared = parser.actions();
        if (!declared.empty())
        {
            if (!layout.hasActions())
                layout.setActions(std::vector<Action>());
            appendActions(layout.mutableActions(), declared);
            RemoteInfo& info = remote->info;
            if (!info.hasActions())
                info.setActions(std::vector<Action>());
            appendActions(info.mutableActions(), declared);
        }
    }
    catch (const Poco::XML::SAXException& e)
    {
        throw std::runtime_error("could not load layout: " + e.displayText());
    }
    catch (const Poco::Exception& e)
    {
        throw std::runtime_error("could not load layout: " + e.displayText());
    }
    catch (const std::exception& e)
    {
        throw std::runtime_error(std::string("could not load layout: ") + e.what());
    }
    catch (...)
    {
        throw std::runtime_error("could not load layout");
    }
    return true;
}

bool Loader::expectsFailure(const Poco::Path& folder)
{
    Poco::Path marker(folder);
    marker.setFileName("test");
    std::ifstream in(marker.toString());
    std::string word;
    return in && (in >> word) && iequals(word, "failure");
}

void Loader::fillRemote(Remote& remote, const Poco::Path&)
{
    const RemoteMeta& meta = remote.meta;
    RemoteInfo& info = remote.info;
    info.setID(meta.id);
    info.setName(meta.name);
    info.setAuthor(meta.author);
    info.setHidden(meta.hidden);
    info.setDetected(true);
    info.setIR(IRCode().setFormat(meta.irFormat).setLearn(meta.irLearn).setSend(meta.irSend));
    info.setTags(RemoteTags()
                     .setCategory(meta.tagsCategory)
                     .setBrand(meta.tagsBrand)
                     .setModel(meta.tagsModel)
                     .setVersion(meta.tagsVersion));
    if (!meta.description.empty())
        info.setDescription(meta.description);
    if (!meta.friendly.empty())
        info.setFriendlyName(meta.friendly);
}

// One remote while its pre-load runs: what the rest of its load needs. The leftover
// temporaries of the files it names are swept once the load has ended, however it ended
// (the sweep never throws).
struct Loader::RemoteLoad
{
    RemoteLoad() = default;
    RemoteLoad(const RemoteLoad&) = delete;
    RemoteLoad& operator=(const RemoteLoad&) = delete;
    ~RemoteLoad() { removeLeftoverTemporaries(sweep); }

    Poco::SharedPtr<Remote> remote;
    std::string path;  // of its "meta.prop"
    Poco::Path folder;
    bool expectFailure = false;
    Poco::Path script;  // empty: none
    std::vector<std::string> sweep;
};

void Loader::loadRemote(const Poco::Path& metaPath, LoaderOutput& output)
{
    LoadScope scope(*this);
    startRemote(scope, metaPath, output);
    scope.finish();
}

void Loader::deferFailure(LoadScope& scope, const std::string& name, const std::string& message,
                          const std::string& path, bool expectFailure, LoaderOutput& output)
{
    scope.defer(nullptr, [this, name, message, path, expectFailure, &output] {
        _logger.error(message);
        output.failed(name, message, path, expectFailure);
    });
}

void Loader::startRemote(LoadScope& scope, const Poco::Path& metaPath, LoaderOutput& output)
{
    const std::string path = metaPath.toString();
    _logger.information(Poco::format("loading remote: %s", path));
    const Poco::Path folder = metaPath.parent();

    bool expectFailure = false;
    try
    {
        expectFailure = expectsFailure(folder);
    }
    catch (const std::exception& e)
    {
        _logger.trace(Poco::format("could not load test result: %s", std::string(e.what())));
    }

    RemoteMeta meta;
    try
    {
        if (!readMeta(path, meta))
        {
            scope.defer(nullptr, [&output, id = meta.id] { output.skipped(id); });
            return;
        }
    }
    catch (const Poco::Exception& e)
    {
        // what() of Poco's exceptions is only their name: the display text says which key.
        deferFailure(scope, path, e.displayText(), path, expectFailure, output);
        return;
    }
    catch (const std::exception& e)
    {
        deferFailure(scope, path, e.what(), path, expectFailure, output);
        return;
    }

    if (_scanner)
        _scanner->addPath(folder.toString());

    Poco::SharedPtr<Remote> remote(new Remote);
    remote->meta = meta;
    remote->id = meta.id;
    remote->metaPath = path;
    fillRemote(*remote, folder);

    if (Engine::instance)
    {
        for (const std::string& disabled : Engine::instance->config().stringList(Setting::LoaderDisabled))
        {
            if (disabled == remote->id)
                remote->meta.enabled = false;
        }
    }

    if (!meta.enabled)
    {
        scope.defer(nullptr, [this, remote, &output] {
            output.loaded(remote->id, false);
            _remotes.add(remote);
        });
        return;
    }

    const std::string& id = remote->id;
    auto load = std::make_shared<RemoteLoad>();
    load->remote = remote;
    load->path = path;
    load->folder = folder;
    load->expectFailure = expectFailure;
    load->sweep.push_back(path);
    BoundedPool::CallPtr preload;
    try
    {
        Poco::Path found;
        if (findRemoteFile(folder, remote->meta.settings, "settings.prop", found))
        {
            load->sweep.push_back(found.toString());
            if (!loadSettingsFile(found, remote))
                throw StepError("could not load settings file: " + found.toString());
            _logger.trace(Poco::format("loaded properties: %s", id));
        }

        if (findRemoteFile(folder, remote->meta.remote, "remote.lua", found))
        {
            load->sweep.push_back(found.toString());
            if (!Poco::File(found).exists())
                throw StepError("could not load remote file: " + found.toString());
            load->script = found;
            preload = startPreload(found, remote);
        }
    }
    catch (const Poco::Exception& e)
    {
        deferFailure(scope, id, e.displayText(), path, expectFailure, output);
        return;
    }
    catch (const std::exception& e)
    {
        deferFailure(scope, id, e.what(), path, expectFailure, output);
        return;
    }
    scope.defer(preload, [this, load, preload, &output] { completeRemote(*load, preload, output); });
}

void Loader::completeRemote(RemoteLoad& load, const BoundedPool::CallPtr& preload, LoaderOutput& output)
{
    Poco::SharedPtr<Remote> remote = load.remote;
    const std::string& id = remote->id;
    try
    {
        Poco::Path found;
        if (!load.script.getFileName().empty())
        {
            finishPreload(preload);
            _logger.trace(Poco::format("loaded remote: %s", id));
            if (parseActionDocs(load.script, remote))
                _logger.trace(Poco::format("loaded documentation: %s", id));
            else
                _logger.trace("could not load documentation");
        }

        if (findRemoteFile(load.folder, remote->meta.layout, "layout.xml", found))
        {
            load.sweep.push_back(found.toString());
            if (!loadLayoutFile(found, remote))
                throw StepError("could not load layout file: " + found.toString());
            _logger.trace(Poco::format("loaded layout: %s", id));
        }

        if (findRemoteFile(load.folder, remote->meta.icon, "icon.png", found))
        {
            const std::string icon = found.toString();
            ByteVector bytes;
            if (Poco::File(found).isFile() && Poco::File(found).getSize() > kMaxIconBytes)
            {
                // Icons travel in every remote-list reply: an oversized one is left out.
                _logger.warning(Poco::format("icon larger than %z bytes left out (%s)", kMaxIconBytes, icon));
            }
            else
            {
                if (!readFileBytes(icon, bytes))
                    throw StepError("could not load icon file: " + icon);
                _logger.trace(Poco::format("loaded icon: %s", id));
                if (!bytes.empty())
                    remote->info.setIcon(std::move(bytes));
            }
        }
    }
    catch (const Poco::Exception& e)
    {
        _logger.error(e.displayText());
        output.failed(id, e.displayText(), load.path, load.expectFailure);
        return;
    }
    catch (const std::exception& e)
    {
        _logger.error(e.what());
        output.failed(id, e.what(), load.path, load.expectFailure);
        return;
    }

    if (!remote->layout.hasDefault() && !remote->layout.hasError())
        remote->layout.setError("Layout not available...");
    if (remote->factory.isNull())
        remote->factory = new CoreFactory;

    if (_remotes.contains(id))
        output.updated(id);
    else
        output.loaded(id, load.expectFailure);
    _remotes.add(remote);
}
