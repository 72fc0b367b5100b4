// Documentation comments of a remote's script: help, returns, icon and parameters
// of each action, read from the comment block right above its definition.
#include "Remotes/Loader.h"

#include <fstream>

#include <Poco/Logger.h>
#include <Poco/Path.h>

#include "Remotes/LayoutParser.h"
#include "Remotes/Remote.h"
#include "Util/StringUtils.h"

namespace {

const char* const kTags[] = {"@help", "@desc", "@returns", "@return", "@params", "@param", "@icon"};

// The first tag of the fixed order that the line holds, with its trimmed value.
bool findTag(const std::string& line, std::string& tag, std::string& value)
{
    for (const char* candidate : kTags)
    {
        const std::string withColon = std::string(candidate) + ":";
        std::size_t at = line.find(withColon);
        if (at != std::string::npos)
        {
            tag = candidate;
            value = trim(line.substr(at + withColon.size()));
            return true;
        }
        at = line.find(candidate);
        if (at != std::string::npos)
        {
            tag = candidate;
            value = trim(line.substr(at + std::string(candidate).size()));
            return true;
        }
    }
    return false;
}

struct Block
{
    bool open = false;
    std::string help;
    std::string returns;
    std::string icon;
    std::vector<Extra> params;

    void take(const std::string& tag, const std::string& value)
    {
        open = true;
        if (tag == "@help" || tag == "@desc")
            help = value;
        else if (tag == "@returns" || tag == "@return")
            returns = value;
        else if (tag == "@params" || tag == "@param")
        {
            const std::size_t space = value.find(' ');
            Extra extra;
            if (space == std::string::npos)
                extra.setKey(value).setValue("");
            else
                extra.setKey(value.substr(0, space)).setValue(value.substr(space + 1));
            params.push_back(std::move(extra));
        }
        else
            icon = value;
    }

    void apply(std::vector<Action>& actions, const std::string& line) const
    {
        if (!startsWith(line, "actions."))
            return;
        const std::size_t space = line.find(' ');
        const std::string name = line.substr(8, space == std::string::npos ? std::string::npos : space - 8);
        for (Action& action : actions)
        {
            if (!iequals(action.getName(), name))
                continue;
            if (!help.empty())
                action.setHelp(help);
            if (!returns.empty())
                action.setReturns(returns);
            const int code = icon.empty() ? -1 : LayoutParser::findIconCode(icon);
            if (code >= 0)
                action.setIcon(static_cast<char>(code));
            if (!params.empty())
            {
                Extras extras;
                extras.setValues(params);
                action.setExtras(std::move(extras));
            }
            return;
        }
    }
};

} // namespace

bool Loader::parseActionDocs(const Poco::Path& script, Poco::SharedPtr<Remote> remote)
{
    Layout& layout = remote->layout;
    if (!layout.hasActions())
    {
        _logger.trace("no actions found in remote");
        return false;
    }
    std::ifstream in(script.toString(), std::ios::binary);
    if (!in)
        return false;
    try
    {
        std::vector<Action> actions = layout.getActions();
        Block block;
        std::string line;
        while (std::getline(in, line))
        {
            line = trim(line);
            std::string tag, value;
            if (startsWith(line, "--"))
            {
                if (findTag(line, tag, value))
                    block.take(tag, value);
                continue;
            }
            if (!block.open)
                continue;
            block.apply(actions, line);
            block = Block();
        }
        layout.setActions(actions);
        remote->info.setActions(std::move(actions));
        return true;
    }
    catch (const std::exception& e)
    {
        _logger.warning(e.what());
        return false;
    }
}
