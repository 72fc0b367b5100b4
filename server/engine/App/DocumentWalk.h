#pragma once

#include <string>

#include <json/value.h>

// Where a member of a configuration document stands: the members of the root's
// "connect" are web-service accounts, whose secrets are protected like passwords.
enum class DocumentScope
{
    Plain,
    Connect,  // the root's "connect" object: its members are accounts
    Account   // one account object
};

// True for the name of a secret member in `scope`: "password" anywhere, and the tokens
// and secrets directly inside an account.
bool isSecretMember(const std::string& name, DocumentScope scope);

// One member or item of a document as walkDocument meets it.
struct DocumentNode
{
    const std::string& name;  // the member's name; empty for an item of a list
    bool item;                // an item of a list (`index` is its place)
    Json::ArrayIndex index;
    const std::string& path;  // "security.users[0].password", names as they are
    DocumentScope scope;      // where the node stands
    bool secret;              // a secret member (isSecretMember) holding a single value
};

// What a visitor asks the walk to do next.
enum class WalkStep
{
    Into,   // go on, into what the node holds
    Over,   // go on, but not into what the node holds
    Stop    // end the walk: walkDocument returns false
};

// The one walk of a configuration document, for its checks and its secrets: calls
// visit(node, value, holder) for every member and item below `root`, depth first, each
// before what it holds; `holder` is the object or list holding `value`. The visitor
// may change `value`, or remove the member from `holder` (the walk then skips it), and
// nothing else. False when a visitor stopped the walk. Tree is Json::Value or const
// Json::Value.
template <typename Tree, typename Visit>
bool walkDocument(Tree& root, const Visit& visit)
{
    struct Walk
    {
        const Visit& visit;

        bool children(Tree& value, DocumentScope scope, bool root, const std::string& path) const
        {
            if (value.isArray())
            {
                for (Json::ArrayIndex i = 0; i < value.size(); ++i)
                {
                    static const std::string kNoName;
                    const std::string here = path + "[" + std::to_string(i) + "]";
                    Tree& item = value[i];
                    const DocumentNode node{kNoName, true, i, here, DocumentScope::Plain, false};
                    const WalkStep step = visit(node, item, value);
                    if (step == WalkStep::Stop)
                        return false;
                    if (step == WalkStep::Into && !children(item, DocumentScope::Plain, false, here))
                        return false;
                }
                return true;
            }
            if (!value.isObject())
                return true;
            for (const std::string& name : value.getMemberNames())
            {
                const std::string here = path.empty() ? name : path + "." + name;
                Tree* member = const_cast<Tree*>(value.find(name.data(), name.data() + name.size()));
                if (!member)
                    continue;
                const bool single = !member->isObject() && !member->isArray();
                const DocumentNode node{name, false, 0, here, scope, single && isSecretMember(name, scope)};
                const WalkStep step = visit(node, *member, value);
                if (step == WalkStep::Stop)
                    return false;
                member = const_cast<Tree*>(value.find(name.data(), name.data() + name.size()));
                if (step == WalkStep::Over || !member)
                    continue;
                DocumentScope next = DocumentScope::Plain;
                if (member->isObject() && root && name == "connect")
                    next = DocumentScope::Connect;
                else if (member->isObject() && scope == DocumentScope::Connect)
                    next = DocumentScope::Account;
                if (!children(*member, next, false, here))
                    return false;
            }
            return true;
        }
    };
    return Walk{visit}.children(root, DocumentScope::Plain, true, std::string());
}
