#pragma once

#include <cstdint>
#include <string>

// The values of a remote's "meta.prop", one member per key, with the defaults
// that apply when a key is absent. A plain value.
struct RemoteMeta
{
    std::string id;
    std::string name;
    std::string author;
    std::string description;
    std::string friendly;
    std::string url;
    std::string platform;  // lower-cased
    bool enabled = true;
    bool hidden = false;
    std::int32_t version = 1;
    std::string remote;    // script file; after loading, the full path used
    std::string layout;    // layout file; after loading, the full path used
    std::string icon;      // icon file; after loading, the full path used
    std::string settings;  // settings file; after loading, the full path used
    std::int32_t instanceMode = 1;  // 0: one instance shared by all connections
    std::int32_t startMode = 1;     // 0: started with the server
    bool irLearn = false;
    bool irSend = false;
    std::string irFormat;
    std::string tagsCategory;
    std::string tagsBrand;
    std::string tagsModel;
    std::string tagsVersion;
};
