#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <Poco/Base64Encoder.h>
#include <Poco/DirectoryIterator.h>
#include <Poco/Exception.h>
#include <Poco/File.h>

#include "App/Config2.h"
#include "App/EngineConfig2.h"
#include "TempFolder.h"

namespace
{

const char* const kPassphrase = "0f8e7a52-3b6d-4c19-a2e4-5d7c9b1f0e36";

// The whole built-in default document, as a dump shows it.
const char* const kDefaultDocument = R"({
   "advanced" : {
      "debug" : false,
      "driver" : true,
      "lan-ip" : "",
      "script-memory" : 256,
      "script-timeout" : 10000,
      "wan-service" : "",
      "workers" : 3
   },
   "connect" : {},
   "general" : {
      "auto-start" : true,
      "icon" : true,
      "notifications" : true,
      "welcome" : true
   },
   "input" : {
      "screen-size" : "1920x1080"
   },
   "interfaces" : {
      "ad" : {
         "enable" : true,
         "mac" : "",
         "port" : 9511
      },
      "bt" : {
         "enable" : true
      },
      "http" : {
         "address" : "",
         "enable" : true,
         "port" : 9510
      },
      "tcp" : {
         "enable" : true,
         "port" : 9512
      },
      "udp" : {
         "enable" : true,
         "port" : 9512
      },
      "web" : {
         "enable" : true
      }
   },
   "loader" : {
      "custom" : "",
      "disabled" : [],
      "watch" : true
   },
   "log" : {
      "dumps" : true,
      "enable" : true,
      "path" : "",
      "trace" : false
   },
   "manager" : {
      "enable" : true,
      "login" : false,
      "password" : "",
      "path" : "",
      "remote" : false,
      "username" : "admin",
      "web" : true
   },
   "security" : {
      "encryption" : false,
      "mode" : "none",
      "password" : "",
      "users" : [
         {
            "password" : "",
            "username" : "admin"
         }
      ]
   },
   "updates" : {
      "auto-check" : true,
      "host" : "updates.zelvo.example",
      "ignore" : -1,
      "last-check" : 0,
      "notify" : false
   }
}
)";

Json::Value parse(const std::string& text)
{
    Json::Value value;
    EXPECT_TRUE(parseJson(text, value)) << text;
    return value;
}

// AES-256-CBC under EVP_BytesToKey(MD5, no salt, 2000 rounds), Base64 without line
// breaks: the stored form, computed straight through OpenSSL.
std::string referenceCipherText(const std::string& passphrase, const std::string& plain)
{
    unsigned char key[32];
    unsigned char iv[16];
    EXPECT_EQ(32, EVP_BytesToKey(EVP_aes_256_cbc(), EVP_md5(), nullptr,
                                 reinterpret_cast<const unsigned char*>(passphrase.data()),
                                 static_cast<int>(passphrase.size()), 2000, key, iv));
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(context, EVP_aes_256_cbc(), nullptr, key, iv);
    std::vector<unsigned char> out(plain.size() + 32);
    int length = 0;
    int tail = 0;
    EVP_EncryptUpdate(context, out.data(), &length, reinterpret_cast<const unsigned char*>(plain.data()),
                      static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(context, out.data() + length, &tail);
    EVP_CIPHER_CTX_free(context);
    std::ostringstream text;
    Poco::Base64Encoder encoder(text);
    encoder.rdbuf()->setLineLength(0);
    encoder.write(reinterpret_cast<const char*>(out.data()), length + tail);
    encoder.close();
    return text.str();
}

class ConfigFileTest : public ::testing::Test
{
protected:
    ConfigFileTest() : path(folder.file("zrserver.config"))
    {
        config.setPassphrase(kPassphrase);
        config.setPath(Poco::Path(path));
    }

    void loadText(const std::string& text)
    {
        TempFolder::write(path, text);
        config.load();
    }

    Json::Value savedDocument()
    {
        config.save();
        return parse(TempFolder::read(path));
    }

    TempFolder folder;
    std::string path;
    EngineConfig2 config;
};

} // namespace

TEST(EngineConfig2, DefaultDocumentIsTheWholeSchema)
{
    EngineConfig2 config;
    config.load();
    EXPECT_EQ(kDefaultDocument, config.dump());
}

TEST(EngineConfig2, DefaultsKeepTheirJsonTypes)
{
    EngineConfig2 config;
    config.load();
    EXPECT_TRUE(config.Config2::get("updates.last-check").isInt64());
    EXPECT_TRUE(config.Config2::get("updates.response").isNull());
    EXPECT_TRUE(config.Config2::get("connect").isObject());
    EXPECT_TRUE(config.Config2::get("loader.disabled").isArray());
    EXPECT_EQ(9512, config.Config2::getInt("interfaces.tcp.port"));
    EXPECT_EQ("none", config.Config2::getString("security.mode"));
    EXPECT_FALSE(config.has("loader.paths"));
}

// A posted document is refused only for what a reader cannot take, or what would weaken
// security without a word; what has no reader is free, and a value is read as jsoncpp
// reads it (0, 1 and null are booleans, a single string is an empty list).
TEST(EngineConfig2, WrongTypeNamesTheFirstSettingItsReaderCannotTake)
{
    const EngineConfig2 config;
    const std::pair<std::string, std::string> cases[] = {
        {R"({"manager": {"login": true, "password": "x"}, "interfaces": {"tcp": {"port": 9.5e3}}})", ""},
        {R"({"updates": {"last-check": 1e12, "response": {"any": []}}, "unknown": {"login": "x"}})", ""},
        {R"({"connect": {"mail": {"type": "basic"}}, "security": {"users": [{"username": 1}, null]}})", ""},
        {R"({"manager": {"login": 1, "remote": null}, "log": {"trace": 0}, "loader": {"disabled": ["a"]}})", ""},
        // A password given as a number is taken as its decimal text.
        {R"({"security": {"password": 1234, "users": [{"username": "a", "password": 5}]}})", ""},
        {R"({"loader": {"disabled": "a"}})", R"(setting "loader.disabled" must be a list, not a string)"},
        {R"({"interfaces": {"tcp": {"port": 1}, "udp": {"port": 65535}}, "loader": {"paths": ["/a"]}})", ""},
        {R"({"advanced": {"workers": "3", "script-timeout": "5000"}})", ""},
        // A section given as another value would change nothing, or be read otherwise at the next start.
        {R"({"general": 5, "interfaces": {"tcp": [1]}})", R"(setting "general" must be an object, not a number)"},
        {R"({"security": {"mode": "USERS", "password": ""}, "loader": {"paths": null}})", ""},
        {R"({"interfaces": {"udp": {"port": true}}})",
         R"(setting "interfaces.udp.port" must be a port (a whole number from 1 to 65535), not a boolean)"},
        {R"({"interfaces": {"udp": {"port": 65536}}})",
         R"(setting "interfaces.udp.port" must be a port (a whole number from 1 to 65535), not 65536)"},
        {R"({"security": {"users": {"username": "a"}}})", R"(setting "security.users" must be a list, not an object)"},
        {R"({"loader": {"disabled": {}}})", R"(setting "loader.disabled" must be a list, not an object)"},
        {"{\"loader\": {\"custom\": \"/a\\u0000b\"}}",
         R"(setting "loader.custom" must be a text without one, not a text holding a zero byte)"},
        {R"({"manager": {"login": "true"}})", R"(setting "manager.login" must be a boolean, not a string)"},
        {R"({"manager": {"login": []}})", R"(setting "manager.login" must be a boolean, not an array)"},
        {R"({"manager": {"password": {"a": 1}}})", R"(setting "manager.password" must be a string, not an object)"},
        {R"({"manager": null})", R"(setting "manager" must be an object, not null)"},
        {R"({"security": "anonymous"})", R"(setting "security" must be an object, not a string)"},
        {R"({"interfaces": {"http": {"port": "9510"}}})",
         R"(setting "interfaces.http.port" must be a port (a whole number from 1 to 65535), not "9510")"},
        {R"({"interfaces": {"http": {"address": ["127.0.0.1"]}}})",
         R"(setting "interfaces.http.address" must be a string, not an array)"},
        {R"({"updates": {"last-check": 1e30}})",
         R"(setting "updates.last-check" must be a number from -2^63 to 2^63-1, not the number 1e+30)"},
        {R"({"security": {"mode": "anonymus"}})",
         R"(setting "security.mode" must be none, anonymous or users, not "anonymus")"},
        {R"({"security": {"mode": 1}})", R"(setting "security.mode" must be none, anonymous or users, not 1)"},
        {R"({"security": {"users": ["x"]}})", R"(setting "security.users[0]" must be an object, not a string)"},
        {R"({"security": {"users": [{"username": "a", "password": true}]}})",
         R"(setting "security.users[0].password" must be a string, not a boolean)"},
        {R"({"security": {"users": [{"username": {}}]}})",
         R"(setting "security.users[0].username" must be a string, not an object)"},
        {R"({"loader": {"paths": [{}]}})", R"(setting "loader.paths[0]" must be a string, not an object)"},
        {R"({"loader": {"disabled": ["a", ["b"]]}})", R"(setting "loader.disabled[1]" must be a string, not an array)"},
        {"{\"security\\u0000\": {}}",
         R"(setting "security\u0000" must be a name without one, not a name holding a zero byte)"},
        // Times and sizes: a number from 0, or its text as the script limits read it.
        {R"({"advanced": {"script-timeout": 0, "script-memory": "64"}, "input": {"screen-size": ""}})", ""},
        {R"({"input": {"screen-size": "1280x720"}, "updates": {"host": 5}})", ""},
        {R"({"input": {"screen-size": null}, "advanced": {"script-timeout": null}})", ""},
        {R"({"advanced": {"script-timeout": true}})", R"(setting "advanced.script-timeout" must be a number from 0, not a boolean)"},
        {R"({"advanced": {"script-timeout": "soon"}})",
         R"(setting "advanced.script-timeout" must be a number from 0, not "soon")"},
        {R"({"advanced": {"script-timeout": -5}})", R"(setting "advanced.script-timeout" must be a number from 0, not -5)"},
        {R"({"advanced": {"script-memory": {"MiB": 64}}})",
         R"(setting "advanced.script-memory" must be a number from 0, not an object)"},
        {R"({"advanced": {"script-memory": "-1"}})", R"(setting "advanced.script-memory" must be a number from 0, not "-1")"},
        {R"({"input": {"screen-size": "1920"}})",
         R"(setting "input.screen-size" must be a size written <width>x<height>, not "1920")"},
        {R"({"input": {"screen-size": "0x720"}})",
         R"(setting "input.screen-size" must be a size written <width>x<height>, not "0x720")"},
        {R"({"input": {"screen-size": 1920}})",
         R"(setting "input.screen-size" must be a size written <width>x<height>, not 1920)"},
        {R"({"updates": {"host": ["example.org"]}})", R"(setting "updates.host" must be a string, not an array)"},
    };
    for (const auto& c : cases)
    {
        Json::Value document;
        ASSERT_TRUE(parseJson(c.first, document)) << c.first;
        EXPECT_EQ(c.second, config.wrongType(document)) << c.first;
    }
}

// The table is what readers look their settings up in: each entry sits at its own
// place, is found once, and its default (where there is one) passes its own check and
// reads through the accessor of its kind; another accessor is refused.
TEST(EngineConfig2, EverySettingReadsItsDefaultThroughTheAccessorOfItsKind)
{
    EngineConfig2 config;
    config.setDefault("loader.paths", Json::Value(Json::arrayValue));
    config.load();
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < EngineConfig2::settings().size(); ++i)
    {
        const SettingEntry& entry = EngineConfig2::settings()[i];
        EXPECT_EQ(i, static_cast<std::size_t>(entry.setting)) << entry.key;
        EXPECT_EQ(keys.end(), std::find(keys.begin(), keys.end(), entry.key)) << entry.key;
        keys.push_back(entry.key);
        const Json::Value fallback = config.getDefault(entry.key);
        switch (entry.kind)
        {
        case SettingKind::Bool: EXPECT_EQ(fallback.asBool(), config.flag(entry.setting)) << entry.key; break;
        case SettingKind::Port: EXPECT_EQ(fallback.asInt(), config.port(entry.setting)) << entry.key; break;
        case SettingKind::Text:
        case SettingKind::ScreenSize:
        case SettingKind::Password:
        case SettingKind::Mode: EXPECT_EQ(fallback.asString(), config.text(entry.setting)) << entry.key; break;
        case SettingKind::TextList: EXPECT_NO_THROW(config.stringList(entry.setting)) << entry.key; break;
        default: EXPECT_EQ(fallback, config.value(entry.setting)) << entry.key; break;
        }
        EXPECT_EQ(!fallback.isNull(), config.has(entry.setting)) << entry.key;
    }
    // Every default is valid as its own setting.
    EXPECT_EQ("", config.wrongType(config.defaults()));
    EXPECT_THROW(config.flag(Setting::TcpPort), Poco::LogicException);
    EXPECT_THROW(config.text(Setting::ScriptTimeout), Poco::LogicException);
    EXPECT_THROW(config.port(Setting::UpdatesHost), Poco::LogicException);
}

// The README names the settings kept for the manager pages but read by nothing, so that
// a change to one is not expected to act: the same ones as the table.
TEST(EngineConfig2, TheReadmeNamesEverySettingReadByNothing)
{
    std::ifstream file(std::string(ZR_SOURCE_DIR) + "/README.md");
    const std::string readme((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::string::size_type start = readme.find("kept for the manager pages but read by nothing");
    ASSERT_NE(std::string::npos, start);
    const std::string paragraph = readme.substr(start, readme.find("\n\n", start) - start);
    std::set<std::string> named;
    for (std::string::size_type at = paragraph.find('`'); at != std::string::npos; at = paragraph.find('`', at + 1))
    {
        const std::string::size_type end = paragraph.find('`', at + 1);
        named.insert(paragraph.substr(at + 1, end - at - 1));
        at = end;
    }
    std::set<std::string> unread;
    for (const SettingEntry& entry : EngineConfig2::settings())
        if (entry.kind == SettingKind::Unread)
            unread.insert(entry.key);
    EXPECT_EQ(unread, named);
}

TEST(JsonMerge, MergesObjectsAndReplacesEverythingElse)
{
    struct Case
    {
        const char* target;
        const char* source;
        const char* expected;
    };
    const Case cases[] = {
        {R"({"a":{"b":1,"c":2}})", R"({"a":{"b":5}})", R"({"a":{"b":5,"c":2}})"},
        {R"({"a":{"b":1}})", R"({"a":5})", R"({"a":{"b":1}})"},             // object never replaced
        {R"({"a":[1,2,3]})", R"({"a":[9]})", R"({"a":[9]})"},                // arrays whole
        {R"({"a":1})", R"({"b":{"c":true}})", R"({"a":1,"b":{"c":true}})"},  // added
        {R"({"a":1})", R"([1,2])", R"({"a":1})"},                           // source not an object
        {R"({"a":1})", R"(null)", R"({"a":1})"},
        {R"({"a":"x"})", R"({"a":null})", R"({"a":null})"},
    };
    for (const Case& c : cases)
    {
        Json::Value target = parse(c.target);
        mergeJson(target, parse(c.source));
        EXPECT_EQ(parse(c.expected), target) << c.target << " <- " << c.source;
    }
}

TEST(JsonDiff, KeepsOnlyWhatDiffers)
{
    struct Case
    {
        const char* base;
        const char* other;
        const char* expected;
    };
    const Case cases[] = {
        {R"({"a":1,"b":{"c":2,"d":3}})", R"({"a":1,"b":{"c":2,"d":4}})", R"({"b":{"d":4}})"},
        {R"({"a":1})", R"({"a":1})", "null"},
        {R"({"a":1})", R"(7)", "null"},
        {R"({"a":1})", R"({"a":1,"z":"new"})", R"({"z":"new"})"},
        {R"({"a":1})", R"({"a":1.0})", R"({"a":1.0})"},              // types count
        {R"({"a":{"b":1,"c":2}})", R"({"a":{"b":1}})", R"({"a":null})"},  // removal only
        {R"({"a":{"b":1}})", R"({"a":"flat"})", R"({"a":null})"},        // object replaced
        {R"({"a":[1,2]})", R"({"a":[1,3]})", R"({"a":[1,3]})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse(c.expected), diffJson(parse(c.base), parse(c.other))) << c.base << " vs " << c.other;
}

TEST(JsonParse, TooDeepNestingDoesNotParse)
{
    Json::Value out = "untouched";
    EXPECT_FALSE(parseJson(std::string(5000, '[') + std::string(5000, ']'), out));
    EXPECT_FALSE(parseJson(std::string(3000, '{'), out));
    EXPECT_EQ(Json::Value("untouched"), out);
    EXPECT_TRUE(parseJson("// comment\n{\"a\": /* inline */ 1}", out));
    EXPECT_EQ(1, out["a"].asInt());
}

// "null" is what a save writes when nothing differs, and null in place of an object
// what it writes for one left without members.
TEST_F(ConfigFileTest, FilesWithoutSettingsLeaveTheDefaults)
{
    EngineConfig2 reference;
    reference.load();
    const std::string texts[] = {"null", "", " \r\n\t", "\xEF\xBB\xBF", "\xEF\xBB\xBFnull\n",
                                 "null // nothing here\n/* nor here */\n", R"({"interfaces": {"tcp": null}})"};
    for (const std::string& text : texts)
    {
        loadText(text);
        EXPECT_EQ(reference.values(), config.values()) << text.substr(0, 20);
    }
}

// Read by their readers, which refuse them there (a port, the security mode): dropped
// here, the next save would remove them from the file.
TEST_F(ConfigFileTest, UnknownMembersAndNumbersOfAnyFormLoadAsTheyAre)
{
    loadText(R"({"interfaces": {"tcp": {"port": 9600.0}, "mine": 5}, "security": {"users": [{"x": 1}]}, "x": 1})");
    EXPECT_EQ(9600, config.Config2::getInt("interfaces.tcp.port"));
    EXPECT_EQ(parse(R"({"interfaces": {"tcp": {"port": 9600.0}, "mine": 5}, "security": {"users": [{"x": 1}]},
                        "x": 1})"),
              savedDocument());
}

// Taking the defaults for a file with a typo would turn security off, and the next save
// would write over every setting in it.
TEST_F(ConfigFileTest, AFileThatDoesNotLoadKeepsTheValuesAndIsNeverWrittenOver)
{
    loadText("\xEF\xBB\xBF{\"interfaces\": {\"tcp\": {\"port\": 9600}}}");  // a byte-order mark is skipped
    ASSERT_EQ(9600, config.Config2::getInt("interfaces.tcp.port"));
    config.set("log.trace", true);  // not saved yet: kept as well

    struct Case
    {
        std::string text;
        std::string message;  // after "<path>, "
    };
    const Case cases[] = {
        {"{\n   \"security\" : { \"mode\" : \"anonymous\" },\n}\n", "line 3, column 1: Missing '}' or object member name"},
        {"\xEF\xBB\xBF{ broken", "line 1, column 3: Missing '}' or object member name"},
        {"{\"a\": 1}\n{\"b\": 2}", "line 2, column 1: Extra non-whitespace after JSON value."},
        {std::string(4000, '['), ""},
        {std::string(4000, '{'), ""},
        // Taken as the defaults, each would turn security off.
        {R"([{"security": {"mode": "anonymous"}}])", "the document is an array: the configuration must be a JSON object"},
        {"5", "the document is a number: the configuration must be a JSON object"},
        {"\"hello\"", "the document is a string: the configuration must be a JSON object"},
        // Each would weaken security without a word: the forms an earlier version
        // started from start (EveryFileAnEarlierVersionWroteStartsSayingWhatItLeavesOut).
        {R"({"security": "anonymous"})", R"(setting "security" is a string: expected an object)"},
        {R"({"log": {}, "manager": 5})", R"(setting "manager" is a number: expected an object)"},
        {R"({"security": {"mode": "anonymus"}})", R"(setting "security.mode" is "anonymus": expected none, anonymous or users)"},
        {R"({"security": {"password": {"a": 1}}})", R"(setting "security.password" is an object: expected a string)"},
    };
    for (const Case& c : cases)
    {
        TempFolder::write(path, c.text);
        try
        {
            config.load();
            ADD_FAILURE() << "loaded: " << c.text.substr(0, 40);
        }
        catch (const Poco::DataException& e)  // syntax and shape alike
        {
            EXPECT_EQ(0u, e.message().rfind(path + ", " + c.message, 0)) << e.message();
        }
        // A posted change would take effect while its save is refused: it is refused first.
        EXPECT_THROW(config.setJson(R"({"interfaces": {"tcp": {"port": 9700}}})"), Poco::FileException);
        EXPECT_EQ(9600, config.Config2::getInt("interfaces.tcp.port")) << c.text.substr(0, 40);
        EXPECT_TRUE(config.Config2::getBool("log.trace"));
        EXPECT_THROW(config.save(), Poco::FileException);
        EXPECT_EQ(c.text, TempFolder::read(path));
    }

    // Read it whole again: saving is allowed again.
    loadText(R"({"security": {"mode": "anonymous"}})");
    EXPECT_EQ(9512, config.Config2::getInt("interfaces.tcp.port"));
    config.set("log.trace", true);
    EXPECT_EQ(parse(R"({"log":{"trace":true},"security":{"mode":"anonymous"}})"), savedDocument());

    // A file that is there but cannot be read is not taken as missing.
    Poco::File(path).remove();
    Poco::File(path).createDirectories();
    EXPECT_THROW(config.load(), Poco::FileException);
    EXPECT_EQ("anonymous", config.Config2::getString("security.mode"));
    EXPECT_THROW(config.save(), Poco::FileException);
    EXPECT_TRUE(Poco::File(path).isDirectory());
}

// What the readers take loads as they read it, every file that started before included;
// what is read otherwise than written is named in a warning. The file is left as it is.
TEST_F(ConfigFileTest, FormsTheReadersTakeLoadWithAWarningWhereTheyAreNotReadAsWritten)
{
    struct Case
    {
        const char* text;
        const char* key;       // a setting as the components read it
        const char* value;     // JSON
        const char* warning;   // the one warning, or empty
    };
    const Case cases[] = {
        {R"({"manager": {"remote": 1}})", "manager.remote", "1", ""},
        {R"({"log": {"trace": null}})", "log.trace", "null", ""},
        {R"({"interfaces": {"tcp": {"enable": 0}}})", "interfaces.tcp.enable", "0", ""},
        {R"({"general": {"welcome": 1}, "advanced": {"workers": "3"}})", "advanced.workers", R"("3")", ""},
        {R"({"interfaces": {"udp": {"port": 9600.0}}})", "interfaces.udp.port", "9600.0", ""},
        {R"({"loader": {"paths": ["/a"], "disabled": null}})", "loader.paths", R"(["/a"])", ""},
        // The HTTP interface does not serve such a login, and says why; the phones are served.
        {R"({"manager": {"login": true}})", "manager.login", "true", ""},
        {R"({"updates": {"last-check": 1.5e15}})", "updates.last-check", "1.5e15", ""},
        {R"({"manager": {"username": 7}})", "manager.username", "7", ""},
        {R"({"security": {"users": [{"username": "ann"}, null]}})", "security.users[1]", "null", ""},
        {R"({"loader": {"disabled": "my.remote"}})", "loader.disabled", R"("my.remote")",
         R"(setting "loader.disabled" is a string, not a list: it is read as empty; mend it in the configuration file, or set it through the system API (POST /system/config))"},
        {R"({"general": 5})", "general", R"({"auto-start": true, "icon": true, "notifications": true, "welcome": true})",
         R"(setting "general" is a number, not an object: it is ignored; mend it in the configuration file, or set it through the system API (POST /system/config))"},
        {R"({"interfaces": {"tcp": [1]}})", "interfaces.tcp.enable", "false",
         R"(setting "interfaces.tcp" is an array, not an object: it is read as switched off ({"enable": false}), and its interface does not start; mend it in the configuration file, or set it through the system API (POST /system/config))"},
        {R"({"securty": {"mode": "anonymous"}})", "security.mode", R"("none")",
         R"(setting "securty" is not a setting of this server (misspelt?): nothing reads it)"},
        {R"({"manager": {"logn": true}})", "manager.login", "false",
         R"(setting "manager.logn" is not a setting of this server (misspelt?): nothing reads it)"},
        {R"({"security": {"users": [{"username": "ann", "pasword": ""}]}})", "security.users[0].username", R"("ann")",
         R"(setting "security.users[0].pasword" is not a setting of this server (misspelt?): nothing reads it)"},
        // Written by the server outside the defaults, and an interface the manager names itself.
        {R"({"updates": {"pending": true, "response": null}, "interfaces": {"bluetooth": {}}})", "updates.pending",
         "true", ""},
    };
    for (const Case& c : cases)
    {
        loadText(c.text);
        const std::string key = c.key;
        const std::string::size_type item = key.find('[');
        Json::Value value = config.Config2::get(key.substr(0, item));
        if (item != std::string::npos)
        {
            value = value[std::stoi(key.substr(item + 1))];
            const std::string::size_type dot = key.find('.', item);
            if (dot != std::string::npos)
                value = value[key.substr(dot + 1)];
        }
        EXPECT_EQ(parse(c.value), value) << c.text;
        const std::vector<std::string> warnings = config.loadWarnings();
        EXPECT_EQ(*c.warning ? std::vector<std::string>{c.warning} : std::vector<std::string>(), warnings) << c.text;
        EXPECT_EQ(c.text, TempFolder::read(path));
    }
    EXPECT_NO_THROW(config.users());
    EXPECT_TRUE(config.stringList("loader.disabled").empty());
}

// A save reads a file edited since it was read again and applies the changes made in
// memory on top of it; a file that no longer loads is not written over.
TEST_F(ConfigFileTest, ASaveKeepsAHandEditAndNeverWritesOverAFileThatDoesNotLoad)
{
    loadText(R"({"interfaces": {"tcp": {"port": 9600}}, "connect": {"old": {"type": "basic"}}, "mine": 1})");
    config.set("security.mode", "anonymous");
    config.remove("connect.old");
    config.set("interfaces.tcp.port", 9700);
    TempFolder::write(path, R"({"interfaces": {"tcp": {"port": 9601}}, "connect": {"old": {"type": "basic"}},
                               "loader": {"custom": "/my/remotes"}, "log": {"trace": true}})");
    config.save();
    // Both sides kept; where both changed one value (the port), the save's change wins;
    // "mine", removed by hand, stays removed.
    EXPECT_EQ(parse(R"({"interfaces": {"tcp": {"port": 9700}}, "loader": {"custom": "/my/remotes"},
                        "log": {"trace": true}, "security": {"mode": "anonymous"}})"),
              parse(TempFolder::read(path)));
    EXPECT_EQ("/my/remotes", config.Config2::getString("loader.custom"));
    EXPECT_FALSE(config.has("mine"));

    const std::string broken = "{ \"security\": {\"mode\": \"none\"}, }";
    TempFolder::write(path, broken);
    config.set("log.trace", false);
    try
    {
        config.save();
        ADD_FAILURE() << "saved over a file that does not load";
    }
    catch (const ConfigConflictException& e)
    {
        EXPECT_EQ(0u, e.message().rfind("not written over: the configuration file did not load (Syntax error: " + path
                                            + ", line 1, column 33: ",
                                        0))
            << e.message();
    }
    EXPECT_EQ(broken, TempFolder::read(path));
    EXPECT_FALSE(config.Config2::getBool("log.trace"));
    const std::string unknownMode = R"({"security": {"mode": "anonymus"}})";
    TempFolder::write(path, unknownMode);
    EXPECT_THROW(config.save(), ConfigConflictException);
    EXPECT_EQ(unknownMode, TempFolder::read(path));

    // Mended, the next save takes it: what the edit removed (the port) stays removed.
    TempFolder::write(path, R"({"security": {"mode": "users"}, "log": {"trace": true}})");
    config.set("interfaces.udp.port", 9800);
    config.save();
    EXPECT_EQ(parse(R"({"interfaces": {"udp": {"port": 9800}}, "security": {"mode": "users"}})"),
              parse(TempFolder::read(path)));
}

// Its open would wait for a writer for good: it is refused at once, and not written over.
TEST_F(ConfigFileTest, AFifoAsTheFileIsRefusedAtOnce)
{
    ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600));
    try
    {
        config.load();
        ADD_FAILURE() << "loaded a FIFO";
    }
    catch (const Poco::OpenFileException& e)
    {
        EXPECT_EQ("the configuration file is not a regular file: " + path, e.message());
    }
    EXPECT_THROW(config.save(), ConfigConflictException);
    struct stat info;
    ASSERT_EQ(0, ::stat(path.c_str(), &info));
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

TEST_F(ConfigFileTest, MissingFileLoadsDefaultsAndSavesNull)
{
    config.load();
    config.save();
    EXPECT_EQ("null\n", TempFolder::read(path));
}

TEST_F(ConfigFileTest, FileMergesOverDefaultsAndKeepsUnknownMembers)
{
    loadText("// my settings\n{\"interfaces\": {\"tcp\": {\"port\": 9600}}, /* extra */ \"custom-key\": {\"x\": 1}}");
    EXPECT_EQ(9600, config.Config2::getInt("interfaces.tcp.port"));
    EXPECT_EQ(9512, config.Config2::getInt("interfaces.udp.port"));
    EXPECT_EQ(parse(R"({"x":1})"), config.Config2::get("custom-key"));
    EXPECT_NE(std::string::npos, config.dump().find("custom-key"));
    EXPECT_EQ(parse(R"({"custom-key":{"x":1},"interfaces":{"tcp":{"port":9600}}})"), savedDocument());
}

TEST_F(ConfigFileTest, SaveWritesOnlyDifferencesStyledAndStably)
{
    config.load();
    config.set("log.trace", true);
    config.set("loader.disabled", parse(R"(["a","b"])"));
    config.save();
    std::string first = TempFolder::read(path);
    EXPECT_EQ("{\n   \"loader\" : {\n      \"disabled\" : [ \"a\", \"b\" ]\n   },\n   \"log\" : {\n      \"trace\" : true\n   }\n}\n",
              first);
    config.save();
    EXPECT_EQ(first, TempFolder::read(path));
    config.load();
    EXPECT_TRUE(config.Config2::getBool("log.trace"));
}

TEST_F(ConfigFileTest, SaveIsAtomicWithOwnerOnlyMode)
{
    TempFolder::write(path, "{\"log\":{\"trace\":true}}");
    ::chmod(path.c_str(), 0644);
    config.load();
    config.set("security.password", "secret");
    config.save();
    struct stat info;
    ASSERT_EQ(0, ::stat(path.c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 0777);

    // Only the file itself is left in the folder: no temporary files.
    int entries = 0;
    for (Poco::DirectoryIterator it(folder.path()), end; it != end; ++it)
        ++entries;
    EXPECT_EQ(1, entries);
}

TEST_F(ConfigFileTest, FailedSaveLeavesTheOldFileAndNoLeftovers)
{
    config.load();
    // A folder where the file should be: the final rename cannot replace it.
    Poco::File(path).createDirectories();
    TempFolder::write(path + "/keep", "x");
    config.set("log.trace", true);
    EXPECT_THROW(config.save(), Poco::FileException);
    int entries = 0;
    for (Poco::DirectoryIterator it(folder.path()), end; it != end; ++it)
        ++entries;
    EXPECT_EQ(1, entries);
    EXPECT_EQ("x", TempFolder::read(path + "/keep"));

    EngineConfig2 unplaced;
    unplaced.setPassphrase(kPassphrase);
    unplaced.setPath(Poco::Path(folder.file("no-such-folder/zrserver.config")));
    unplaced.load();
    EXPECT_THROW(unplaced.save(), Poco::FileException);

    // A change made and saved in one update is all or nothing: a save that fails puts the
    // values back, so a change reported as failed has not taken effect either.
    EXPECT_THROW(unplaced.update([&](Json::Value&) {
        unplaced.setJson(R"({"interfaces": {"tcp": {"port": 9700}}, "log": {"trace": true}})");
        unplaced.save();
    }),
                 Poco::FileException);
    EXPECT_EQ(9512, unplaced.Config2::getInt("interfaces.tcp.port"));
    EXPECT_FALSE(unplaced.Config2::getBool("log.trace"));
}

TEST_F(ConfigFileTest, PasswordsAreStoredWithTheDerivedCipher)
{
    config.load();
    config.set("security.password", "hunter2");
    config.set("manager.password", "hunter2");
    Json::Value saved = savedDocument();
    const std::string expected = referenceCipherText(kPassphrase, "hunter2");
    EXPECT_EQ(expected, saved["security"]["password"].asString());
    EXPECT_EQ(expected, saved["manager"]["password"].asString());  // same text, same form

    config.load();
    EXPECT_EQ("hunter2", config.Config2::getString("security.password"));
    EXPECT_EQ("hunter2", config.Config2::getString("manager.password"));

    // Another passphrase cannot read them: they load as empty texts.
    EngineConfig2 other;
    other.setPassphrase("11111111-2222-3333-4444-555555555555");
    other.setPath(Poco::Path(path));
    other.load();
    EXPECT_EQ("", other.Config2::getString("security.password"));
}

// A secret typed in clear, or stored under another passphrase, loads as empty with one
// warning naming the setting and never its value.
TEST_F(ConfigFileTest, UnreadableSecretsAreNamedInAWarning)
{
    loadText(R"({"security":{"password":"typed-in-clear","users":[{"username":"ann","password":"pw1"}]},
                 "connect":{"box":{"token":"tok-clear","name":"mine"}}})");
    EXPECT_EQ("", config.Config2::getString("security.password"));
    const std::vector<std::string> warnings = config.loadWarnings();
    ASSERT_EQ(3u, warnings.size());
    const char* const paths[] = {"connect.box.token", "security.password", "security.users[0].password"};
    for (std::size_t i = 0; i < warnings.size(); ++i)
    {
        EXPECT_EQ(0u, warnings[i].find("setting \"" + std::string(paths[i]) + "\" could not be read"))
            << warnings[i];
        EXPECT_NE(std::string::npos, warnings[i].find(i == 0 ? "(POST /system/connect/box)" : "(POST /system/config)"))
            << warnings[i];
        EXPECT_EQ(std::string::npos, warnings[i].find("clear")) << warnings[i];
        EXPECT_EQ(std::string::npos, warnings[i].find("pw1")) << warnings[i];
    }

    // Stored encrypted, it reads back without a warning; the save leaves the others as
    // they were written, and the next load warns about them again.
    config.set("security.password", "hunter2");
    config.save();
    loadText(TempFolder::read(path));
    EXPECT_EQ("hunter2", config.Config2::getString("security.password"));
    const std::vector<std::string> again = config.loadWarnings();
    ASSERT_EQ(2u, again.size());
    EXPECT_EQ(0u, again[0].find("setting \"connect.box.token\" could not be read")) << again[0];
    EXPECT_EQ(0u, again[1].find("setting \"security.users[0].password\" could not be read")) << again[1];
    EXPECT_EQ(std::string::npos, TempFolder::read(path).find("typed-in-clear"));
    EXPECT_NE(std::string::npos, TempFolder::read(path).find("\"pw1\""));
}

// Malformed UTF-8, which the writer replaces, loads as it is, with a warning that the
// next save changes it.
TEST_F(ConfigFileTest, ValuesThatASaveWouldChangeAreNamedInAWarning)
{
    loadText("{\"loader\":{\"custom\":\"/home/caf\xe9\"},\"list\":[\"ok\",\"\xff\"],\"x\xff\":1}");
    EXPECT_EQ("/home/caf\xe9", config.Config2::getString("loader.custom"));
    const std::vector<std::string> warnings = config.loadWarnings();
    const std::vector<std::string> expected = {
        "setting \"list\" is not a setting of this server (misspelt?): nothing reads it",
        "setting \"x\\xFF\" is not a setting of this server (misspelt?): nothing reads it",
        "setting \"list[1]\" will change when the configuration is saved: its text is not well-formed UTF-8",
        "setting \"loader.custom\" will change when the configuration is saved: its text is not well-formed UTF-8",
        "setting \"x\\xFF\" will change when the configuration is saved: its name is not well-formed UTF-8",
    };
    EXPECT_EQ(expected, warnings);

    // Saved, each malformed sequence is one U+FFFD and what follows it stays.
    config.set("loader.custom", "\xE9t\xE9");
    EXPECT_EQ("\xEF\xBF\xBDt\xEF\xBF\xBD", savedDocument()["loader"]["custom"].asString());
}

TEST_F(ConfigFileTest, PasswordsOfEveryUserAndDepthAreCovered)
{
    loadText(R"({"security":{"users":[{"username":"ann","password":"pw1"},{"username":"bo"}]},
                 "deep":{"x":{"password":"pw2","Password":"plain","passwd":"plain"}}})");
    // Hand-written plain texts are not valid cipher text: they load as empty.
    EXPECT_EQ("", config.Config2::get("security.users")[0]["password"].asString());
    EXPECT_EQ("", config.Config2::get("deep.x.password").asString());
    EXPECT_EQ("plain", config.Config2::get("deep.x.Password").asString());

    config.set("security.users", parse(R"([{"username":"ann","password":"pw1"},{"username":"bo"}])"));
    config.set("deep.x.password", "pw2");
    Json::Value saved = savedDocument();
    EXPECT_EQ(referenceCipherText(kPassphrase, "pw1"), saved["security"]["users"][0]["password"].asString());
    EXPECT_FALSE(saved["security"]["users"][1].isMember("password"));
    EXPECT_EQ(referenceCipherText(kPassphrase, "pw2"), saved["deep"]["x"]["password"].asString());
    EXPECT_EQ("plain", saved["deep"]["x"]["Password"].asString());
    EXPECT_EQ("plain", saved["deep"]["x"]["passwd"].asString());

    std::string dump = config.dump();
    EXPECT_EQ(std::string::npos, dump.find("pw1"));
    EXPECT_EQ(std::string::npos, dump.find("pw2"));
    EXPECT_NE(std::string::npos, dump.find(Config2::passwordPlaceholder));
}

TEST_F(ConfigFileTest, ConnectAccountSecretsAreProtectedLikePasswords)
{
    config.load();
    config.set("connect.cloud", parse(R"({"type":"oauth2","access_token":"at","refresh_token":"rt",
                                          "token_type":"bearer","expires_in":3600})"));
    config.set("connect.site", parse(R"({"type":"oauth1","consumer_key":"ck","consumer_secret":"cs",
                                         "token":"tk","token_secret":"ts"})"));
    Json::Value saved = savedDocument();
    EXPECT_EQ(referenceCipherText(kPassphrase, "at"), saved["connect"]["cloud"]["access_token"].asString());
    EXPECT_EQ(referenceCipherText(kPassphrase, "rt"), saved["connect"]["cloud"]["refresh_token"].asString());
    EXPECT_EQ("bearer", saved["connect"]["cloud"]["token_type"].asString());
    EXPECT_EQ(referenceCipherText(kPassphrase, "ts"), saved["connect"]["site"]["token_secret"].asString());
    EXPECT_EQ("ck", saved["connect"]["site"]["consumer_key"].asString());

    std::string dump = config.dump();
    for (const char* secret : {"\"at\"", "\"rt\"", "\"cs\"", "\"tk\"", "\"ts\""})
        EXPECT_EQ(std::string::npos, dump.find(secret)) << secret;

    // A "token" outside an account is an ordinary member.
    config.set("other.token", "visible");
    EXPECT_NE(std::string::npos, config.dump().find("visible"));

    // The dump posted back keeps every secret.
    config.setJson(config.dump());
    EXPECT_EQ("at", config.Config2::getString("connect.cloud.access_token"));
    EXPECT_EQ("tk", config.Config2::getString("connect.site.token"));

    config.load();
    EXPECT_EQ("rt", config.Config2::getString("connect.cloud.refresh_token"));
    EXPECT_EQ("cs", config.Config2::getString("connect.site.consumer_secret"));
}

TEST_F(ConfigFileTest, PostedDocumentsFollowThePlaceholderRules)
{
    config.load();
    config.set("security.password", "stored");
    config.save();
    const std::string before = TempFolder::read(path);

    // The dump sent back unchanged changes nothing, and saving writes the same file.
    config.setJson(config.dump());
    EXPECT_EQ("stored", config.Config2::getString("security.password"));
    config.save();
    EXPECT_EQ(before, TempFolder::read(path));

    config.setJson(R"({"security":{"password":")" + Config2::passwordPlaceholder + R"("}})");
    EXPECT_EQ("stored", config.Config2::getString("security.password"));

    config.setJson(R"({"security":{"password":"replaced"}})");
    EXPECT_EQ("replaced", config.Config2::getString("security.password"));
    EXPECT_EQ(referenceCipherText(kPassphrase, "replaced"), savedDocument()["security"]["password"].asString());

    config.setJson(R"({"security":{"password":""}})");
    EXPECT_EQ("", config.Config2::getString("security.password"));

    config.setJson(R"({"security":{"password":1234}})");
    EXPECT_EQ(referenceCipherText(kPassphrase, "1234"), savedDocument()["security"]["password"].asString());
    config.load();
    EXPECT_TRUE(config.Config2::get("security.password").isString());
    EXPECT_EQ("1234", config.Config2::getString("security.password"));

    Json::Value values = config.values();
    config.setJson("{ not json");
    config.setJson(std::string(4000, '['));
    EXPECT_EQ(values, config.values());
}

// The dump shows every stored secret as the placeholder, in lists too: posted back, each
// entry keeps the secret of the stored entry it was shown for, wherever it now stands.
TEST_F(ConfigFileTest, TheDumpPostedBackKeepsThePasswordsOfEveryListEntry)
{
    config.load();
    config.setJson(R"({"security": {"users": [{"username": "ann", "password": "pw-ann"},
                                              {"username": "bo", "password": "pw-bo"}, {"username": "cy"}]},
                       "extra": [{"name": "x", "password": "pw-x"}]})");
    const std::string before = TempFolder::read((config.save(), path));
    const Json::Value stored = config.values();

    config.setJson(config.dump());
    EXPECT_EQ(stored, config.values());
    config.save();
    EXPECT_EQ(before, TempFolder::read(path));

    Json::Value dump = parse(config.dump());
    Json::Value& users = dump["security"]["users"];
    const Json::Value ann = users[0];
    users[0] = users[1];
    users[1] = Json::Value(Json::objectValue);
    users[1]["username"] = "dee";
    users[1]["password"] = Config2::passwordPlaceholder;  // stands for no stored secret
    users[2] = ann;
    config.setJson(styledJson(dump));
    const std::vector<UserCredential> now = config.users();
    ASSERT_EQ(3u, now.size());
    EXPECT_EQ("bo", now[0].username);
    EXPECT_EQ("pw-bo", now[0].password);
    EXPECT_EQ("dee", now[1].username);
    EXPECT_EQ("", now[1].password);
    EXPECT_EQ("ann", now[2].username);
    EXPECT_EQ("pw-ann", now[2].password);
    EXPECT_EQ("pw-x", config.Config2::get("extra")[0]["password"].asString());
}

// A posted name that nothing reads is refused where the document would change it; one
// that the file already held (and its load warned about) comes back in every dump.
TEST_F(ConfigFileTest, APostedNameThatIsNoSettingIsRefusedNamingIt)
{
    loadText(R"({"securty": {"mode": "users"}})");
    EXPECT_EQ("", config.refusal(parse(config.dump())));
    const std::pair<const char*, const char*> cases[] = {
        {R"({"security": {"mdoe": "anonymous", "password": "x"}})", "security.mdoe"},
        {R"({"securty": {"mode": "anonymous"}})", "securty"},
        {R"({"interfaces": {"bluetooth": {"enable": false}}})", "interfaces.bluetooth"},
        {R"({"security": {"users": [{"username": "ann", "pasword": "x"}]}})", "security.users[0].pasword"},
        {R"({"manager": {"login": "true", "logn": true}})", ""},  // the type is named first
    };
    for (const auto& c : cases)
    {
        const std::string reason = config.refusal(parse(c.first));
        if (*c.second)
            EXPECT_EQ(std::string("setting \"") + c.second
                          + "\" is not a setting of this server (misspelt?): nothing was applied",
                      reason);
        else
            EXPECT_EQ(config.wrongType(parse(c.first)), reason);
    }
    EXPECT_EQ("", config.refusal(parse(R"({"updates": {"pending": true}, "advanced": {"http-ca-file": "/a"}})")));
}

// The system API's one check beyond the kinds: a document is refused whole when it would
// lose a password (an entry renamed: its placeholder stands for no stored password), or
// leave the system API out of reach; what the server acts on is taken.
TEST_F(ConfigFileTest, APostedDocumentIsRefusedWhereItWouldLoseAPasswordOrShutTheManagerOut)
{
    loadText("{}");
    config.setJson(R"({"security": {"users": [{"username": "ann", "password": "pw-ann"}]}})");
    config.save();
    Json::Value renamed = parse(config.dump());
    renamed["security"]["users"][0]["username"] = "anne";
    const std::string placeholder = Config2::passwordPlaceholder;
    const std::pair<std::string, std::string> cases[] = {
        {config.dump(), ""},
        {styledJson(renamed), "setting \"security.users[0]\" holds the placeholder of a stored secret (\"password\"), "
                              "but no secret is stored for it (an entry renamed or added?)"},
        {R"({"manager": {"password": ")" + placeholder + "\"}}", "setting \"manager\" holds the placeholder"},
        {R"({"manager": {"remote": true}})", "manager.remote is true: serving the network needs the manager login"},
        {R"({"interfaces": {"http": {"address": "0.0.0.0"}}})",
         "interfaces.http.address is 0.0.0.0, beyond this computer: serving the network needs the manager login"},
        {R"({"manager": {"login": true}})", "manager.login is on, but manager.password is empty: the login would "
                                             "refuse every request, the one that would undo it included"},
        {R"({"manager": {"login": true, "password": ""}, "marker": 1})", "manager.login is on, but manager.password"},
        {R"({"manager": {"login": true, "password": "pw", "remote": true}})", ""},
        {R"({"interfaces": {"http": {"address": "127.0.0.2"}}, "manager": {"remote": true}})", ""},
        {R"({"interfaces": {"http": {"address": "localhost"}}})", ""},
    };
    for (const auto& c : cases)
    {
        const std::string reason = config.refusal(parse(c.first));
        if (c.second.empty())
            EXPECT_EQ("", reason) << c.first;
        else
            EXPECT_EQ(0u, reason.rfind(c.second, 0)) << reason;
    }
    // Once the login has a password, the network may be opened.
    config.setJson(R"({"manager": {"login": true, "password": "pw"}})");
    EXPECT_EQ("", config.refusal(parse(R"({"manager": {"remote": true}})")));
    EXPECT_NE("", config.refusal(parse(R"({"manager": {"password": ""}})")));
}

TEST(EngineConfig2, WhatRefusesEveryPhoneIsNamed)
{
    const std::pair<const char*, const char*> cases[] = {
        {R"({"security": {"mode": "none"}})", ""},
        {R"({"security": {"mode": "anonymous", "password": "pw"}})", ""},
        {R"({"security": {"mode": "anonymous", "users": [{"username": "a", "password": "pw"}]}})", ""},
        {R"({"security": {"mode": "users", "users": [{"username": "a", "password": "pw"}]}})", ""},
        {R"({"security": {"mode": "anonymous"}})",
         "Every phone is refused: security.mode is \"anonymous\" and security.password is empty (or could not be read)"},
        {R"({"security": {"mode": "users", "password": "pw"}})",
         "Every phone is refused: security.mode is \"users\" and no account of security.users has a password"},
        {R"({"security": {"mode": "Users", "users": []}})", "Every phone is refused: security.mode is \"users\""},
    };
    for (const auto& c : cases)
    {
        EngineConfig2 config;
        config.load();
        config.setJson(c.first);
        EXPECT_EQ(0u, config.phonesRefused().rfind(c.second, 0)) << c.first << ": " << config.phonesRefused();
        EXPECT_EQ(*c.second == '\0', config.phonesRefused().empty()) << c.first;
    }
}

// A name the file cannot hold, set by code past the checks (an account refreshed from a
// web service's reply): the save refuses it and writes nothing, and an update that saves
// is undone whole.
TEST_F(ConfigFileTest, ASaveRefusesANameTheFileCannotHold)
{
    loadText(R"({"connect": {"mail": {"type": "oauth2"}}})");
    const std::string before = TempFolder::read(path);
    const Json::Value values = config.values();
    EXPECT_THROW(config.update([&](Json::Value& tree) {
        tree["connect"]["mail"][std::string("token\0x", 7)] = "secret";
        config.save();
    }),
                 Poco::DataFormatException);
    EXPECT_EQ(before, TempFolder::read(path));
    EXPECT_EQ(values, config.values());
}

TEST_F(ConfigFileTest, SetJsonReportsTheDifferencesItApplied)
{
    class Recording : public EngineConfig2
    {
    public:
        void changed(const Json::Value& differences) override { seen.push_back(differences); }
        std::vector<Json::Value> seen;
    };
    Recording recording;
    recording.load();
    recording.setJson(R"({"interfaces":{"tcp":{"port":9512,"enable":false}},"log":{"trace":false}})");
    ASSERT_EQ(1u, recording.seen.size());
    // "log" lacks members of the stored object: that difference is a null, which merges as nothing.
    EXPECT_EQ(parse(R"({"interfaces":{"tcp":{"enable":false}},"log":null})"), recording.seen[0]);
    EXPECT_FALSE(recording.Config2::getBool("interfaces.tcp.enable"));
    EXPECT_TRUE(recording.Config2::get("log").isObject());
}

TEST_F(ConfigFileTest, SecretsAreNotWrittenWithoutAPassphrase)
{
    EngineConfig2 bare;
    bare.setPath(Poco::Path(path));
    bare.load();
    bare.set("security.password", "secret");
    EXPECT_THROW(bare.save(), Poco::IllegalStateException);
    EXPECT_FALSE(Poco::File(path).exists());
}

TEST(EngineConfig2, SecurityModeIgnoresCaseAndDefaultsToNone)
{
    struct Case
    {
        Json::Value value;
        int expected;
    };
    const Case cases[] = {
        {"none", 0}, {"anonymous", 1}, {"AnOnYmOuS", 1}, {"users", 2}, {"USERS", 2},
        {"", 0},     {"admin", 0},     {Json::Value(), 0}, {Json::Value(7), 0}, {Json::Value(true), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, EngineConfig2::securityMode(c.value)) << c.value.toStyledString();
    EXPECT_THROW(EngineConfig2::securityMode(Json::Value(Json::objectValue)), Json::LogicError);
}

// A socket takes a port modulo 65536: 70000 would open 4464 without a word, and 0 any
// free port, where no phone would look.
TEST(EngineConfig2, PortsOutsideTheirRangeAreRefusedNamingTheKey)
{
    EngineConfig2 config;
    config.load();
    struct Good
    {
        const char* value;  // JSON
        int port;
    };
    // 9600.0 is the number 9600: JSON does not tell it from 9600.
    const Good goods[] = {{"1", 1}, {"9600", 9600}, {"65535", 65535}, {"9600.0", 9600}};
    for (const Good& c : goods)
    {
        config.set("interfaces.tcp.port", parse(c.value));
        EXPECT_EQ(c.port, config.port("interfaces.tcp.port")) << c.value;
    }
    struct Bad
    {
        const char* value;  // JSON
        const char* shown;
    };
    // Each would bind something else: a port modulo 65536, a fraction cut, true as 1,
    // null as 0 (any free port), or a conversion error that names no setting.
    const Bad bads[] = {
        {"0", "0"},       {"-1", "-1"},         {"65536", "65536"},   {"70000", "70000"},
        {"5000000000", "5000000000"},           {"18446744073709551615", "18446744073709551615"},
        {"1e30", "1e+30"}, {"9600.9", "9600.9"}, {R"("9600")", R"("9600")"}, {"true", "true"},
        {"null", "null"}, {"[9600]", "[9600]"},
    };
    for (const Bad& c : bads)
    {
        config.set("interfaces.udp.port", parse(c.value));
        try
        {
            config.port("interfaces.udp.port");
            ADD_FAILURE() << c.value;
        }
        catch (const Poco::InvalidArgumentException& e)
        {
            EXPECT_EQ("setting \"interfaces.udp.port\" is " + std::string(c.shown)
                          + ": a port is a number from 1 to 65535",
                      e.message());
        }
    }
}

TEST(EngineConfig2, UsersAndStringLists)
{
    EXPECT_TRUE(EngineConfig2::users(parse("[]")).empty());
    EXPECT_TRUE(EngineConfig2::users(parse(R"({"username":"x"})")).empty());
    std::vector<UserCredential> users = EngineConfig2::users(parse(R"([{"username":"ann"},{"username":"bo","password":"pw"}])"));
    ASSERT_EQ(2u, users.size());
    EXPECT_EQ("ann", users[0].username);
    EXPECT_EQ("", users[0].password);
    EXPECT_EQ("pw", users[1].password);
    EXPECT_THROW(EngineConfig2::users(parse("[5]")), Json::LogicError);

    EXPECT_TRUE(EngineConfig2::stringList(Json::Value("single")).empty());
    EXPECT_EQ((std::vector<std::string>{"a", "1", "true"}), EngineConfig2::stringList(parse(R"(["a",1,true])")));
    EXPECT_THROW(EngineConfig2::stringList(parse(R"([{}])")), Json::LogicError);

    EngineConfig2 config;
    config.load();
    ASSERT_EQ(1u, config.users().size());
    EXPECT_EQ("admin", config.users()[0].username);
    EXPECT_EQ(EngineConfig2::SecurityNone, config.securityMode());
}

TEST(Config2, DottedKeysAreNestedMembers)
{
    EngineConfig2 config;
    config.load();
    config.set("a.b.c", 5);
    EXPECT_EQ(parse(R"({"b":{"c":5}})"), config.Config2::get("a"));
    EXPECT_TRUE(config.Config2::get("a.b.c.d").isNull());  // through a non-object
    EXPECT_TRUE(config.Config2::get("nothing.here").isNull());
    config.set("a.b.c.d", 1);                      // a leaf on the way becomes an object
    EXPECT_EQ(1, config.Config2::getInt("a.b.c.d"));
    config.remove("a.b");
    EXPECT_EQ(parse("{}"), config.Config2::get("a"));
    config.set("log.trace", "yes");
    EXPECT_THROW(config.Config2::getBool("log.trace"), Json::LogicError);
}

// Many readers and several writers at once: the store's one lock keeps every value whole.
TEST_F(ConfigFileTest, ConcurrentReadersAndWritersSeeWholeValues)
{
    config.load();
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            while (!stop)
            {
                int port = config.Config2::getInt("interfaces.tcp.port");
                if (port != 9512 && port != 9600)
                    ++bad;
                config.dump();
            }
        });
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i)
            config.setJson(i % 2 ? R"({"interfaces":{"tcp":{"port":9600}}})" : R"({"interfaces":{"tcp":{"port":9512}}})");
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i)
        {
            config.save();
            config.load();
        }
    });
    threads[4].join();
    threads[5].join();
    stop = true;
    for (int i = 0; i < 4; ++i)
        threads[i].join();
    EXPECT_EQ(0, bad.load());
}

// Every form an earlier version stored, or its readers take, starts: each as its reader
// reads it, a warning naming what is left out and how to mend it. Only an unknown
// security mode word, a password that cannot be read as text, a security section given
// as something else or a switch of encryption that cannot be read end the start.
TEST_F(ConfigFileTest, EveryFileAnEarlierVersionWroteStartsSayingWhatItLeavesOut)
{
    struct Case
    {
        std::string text;
        const char* key;      // a setting as its reader reads it after the load
        const char* value;    // JSON
        const char* warning;  // a part of the one warning, or empty for none
    };
    const Case cases[] = {
        // The readers take null as the empty text.
        {R"({"security": {"mode": "anonymous", "password": null}})", "security.password", "null", ""},
        {R"({"manager": {"password": null}})", "manager.password", "null", ""},
        {R"({"security": {"users": [{"username": "ann", "password": null}]}})", "security.users",
         R"([{"username": "ann", "password": null}])", ""},
        // The mode reads "" and null as none.
        {R"({"security": {"mode": ""}})", "security.mode", R"("")", ""},
        {R"({"security": {"mode": null}})", "security.mode", "null", ""},
        // An interface whose port is no port stays stopped, as before, and says why.
        {R"({"interfaces": {"tcp": {"port": 0}}})", "interfaces.tcp.port", "0",
         R"(setting "interfaces.tcp.port" is 0, not a port (a whole number from 1 to 65535): its interface does not start)"},
        {R"({"interfaces": {"udp": {"port": null}}})", "interfaces.udp.port", "null",
         R"(setting "interfaces.udp.port" is null, not a port)"},
        {R"({"interfaces": {"ad": {"port": 70000}}})", "interfaces.ad.port", "70000",
         R"(setting "interfaces.ad.port" is 70000, not a port)"},
        // A list as a single value reads as empty; as an object it is left out, as no
        // later list could replace it.
        {R"({"loader": {"disabled": 5}})", "loader.disabled", "5",
         R"(setting "loader.disabled" is a number, not a list: it is read as empty)"},
        {R"({"loader": {"disabled": {"a": "b"}}})", "loader.disabled", "[]",
         R"(setting "loader.disabled" is an object, not a list: it is left out, and its built-in value applies)"},
        {R"({"security": {"users": {"username": "a"}}})", "security.users", R"([{"username": "admin", "password": ""}])",
         R"(setting "security.users" is an object, not a list: it is left out)"},
        {R"({"security": {"users": [{"username": "ann"}, "x", {"username": ["b"]}]}})", "security.users",
         R"([{"username": "ann"}])", R"(setting "security.users[1]" is a string, not an object: it is left out of the list)"},
        {R"({"loader": {"paths": ["/a", {}]}})", "loader.paths", R"(["/a"])",
         R"(setting "loader.paths[1]" is an object, not a string: it is left out of the list)"},
        // A zero byte where nothing reads the text is kept; where a reader would cut the
        // text there, the text is left out.
        {"{\"general\": {\"welcome\": \"a\\u0000b\"}}", "general.welcome", "\"a\\u0000b\"", ""},
        {"{\"updates\": {\"response\": {\"Notes\": \"a\\u0000b\"}}}", "updates.response", "{\"Notes\": \"a\\u0000b\"}", ""},
        {"{\"loader\": {\"custom\": \"/a\\u0000b\"}}", "loader.custom", "\"\"",
         R"(setting "loader.custom" is a text holding a zero byte, not a text without one: it is left out)"},
        {"{\"security\\u0000\": 5}", "security.mode", "\"none\"",
         R"(setting "security\u0000" is a name holding a zero byte: it is left out)"},
        {R"({"log": {"enable": "yes"}, "advanced": {"script-timeout": "soon"}})", "log.enable", "true",
         R"(setting "log.enable" is a string, not a boolean: it is left out, and its built-in value applies)"},
        // The texts "true" and "false" are the boolean they spell; the login reads what
        // else is no boolean as on, kept it stays closed; a switch reads it as off.
        {R"({"manager": {"login": "true", "password": "x"}})", "manager.login", "true",
         R"(setting "manager.login" is a string, not a boolean: it is read as true)"},
        {R"({"manager": {"login": "yes", "password": "x"}})", "manager.login", R"("yes")",
         R"(setting "manager.login" is a string, not a boolean: it is read as on)"},
        {R"({"interfaces": {"tcp": {"enable": "False"}}})", "interfaces.tcp.enable", "false",
         R"(setting "interfaces.tcp.enable" is a string, not a boolean: it is read as false)"},
        {R"({"interfaces": {"udp": {"enable": {"on": true}}}})", "interfaces.udp.enable", "false",
         R"(setting "interfaces.udp.enable" is an object, not a boolean: it is read as false, and its interface does not start)"},
        {R"({"security": {"encryption": "TRUE"}})", "security.encryption", "true",
         R"(setting "security.encryption" is a string, not a boolean: it is read as true)"},
        // One name holding a dot is not the setting it spells.
        {R"({"general.welcome": false})", "general.welcome", "true",
         R"(member "general.welcome" at the top level is one name holding a dot, not the setting "general.welcome")"},
    };
    for (const Case& c : cases)
    {
        TempFolder::write(path, c.text);
        ASSERT_NO_THROW(config.load()) << c.text;
        EXPECT_EQ(parse(c.value), config.Config2::get(c.key)) << c.text;
        const std::vector<std::string> warnings = config.loadWarnings();
        if (*c.warning)
            EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(),
                                    [&](const std::string& w) { return w.find(c.warning) != std::string::npos; }))
                << c.text << "\n" << (warnings.empty() ? std::string() : warnings.front());
        else
            EXPECT_EQ(std::vector<std::string>(), warnings) << c.text;
        EXPECT_NO_THROW(config.users()) << c.text;
        EXPECT_NO_THROW(config.securityMode()) << c.text;
        EXPECT_NO_THROW(config.flag(Setting::LogEnable)) << c.text;
        EXPECT_EQ(c.text, TempFolder::read(path));
        // What the start read, a save writes and the next start reads alike.
        config.save();
        EngineConfig2 next;
        next.setPassphrase(kPassphrase);
        next.setPath(Poco::Path(path));
        ASSERT_NO_THROW(next.load()) << TempFolder::read(path);
        EXPECT_EQ(config.values(), next.values()) << c.text;
    }

    const std::pair<const char*, const char*> refused[] = {
        {R"({"security": {"mode": "anonymus"}})", R"(setting "security.mode" is "anonymus": expected none, anonymous or users)"},
        {R"({"security": {"mode": 2}})", R"(setting "security.mode" is 2: expected none, anonymous or users)"},
        {R"({"security": {"password": {"a": 1}}})", R"(setting "security.password" is an object: expected a string)"},
        {R"({"security": {"users": [{"username": "a", "password": []}]}})",
         R"(setting "security.users[0].password" is an array: expected a string)"},
        {R"({"security": "anonymous"})", R"(setting "security" is a string: expected an object)"},
        {R"({"security": {"encryption": "yes"}})", R"(setting "security.encryption" is a string: expected a boolean)"},
        {R"({"interfaces": 5})", R"(setting "interfaces" is a number: expected an object)"},
        // A closing setting spelt as one name holding a dot would be ignored, and open.
        {R"({"security.mode": "users"})",
         R"(setting "security.mode" is written as the one name "security.mode" at the top level: expected nested members ("security": {"mode": ...} for "security.mode"))"},
        {R"({"security": {"security.encryption": true}})",
         R"(setting "security.encryption" is written as the one name "security.encryption" in "security": expected nested members ("security": {"mode": ...} for "security.mode"))"},
        {R"({"interfaces": {"tcp.enable": false}})",
         R"(setting "interfaces.tcp.enable" is written as the one name "tcp.enable" in "interfaces": expected nested members ("security": {"mode": ...} for "security.mode"))"},
    };
    for (const auto& c : refused)
    {
        TempFolder::write(path, c.first);
        try
        {
            config.load();
            ADD_FAILURE() << "loaded: " << c.first;
        }
        catch (const Poco::DataFormatException& e)
        {
            EXPECT_EQ(path + ", " + c.second, e.message());
        }
    }
}

// What the system API takes is read as it was posted: a list given as one text, a name
// holding a dot, are refused; a numeric password is its decimal text; a clash stored
// earlier blocks no other change, and a switch reads as its interface reads it.
TEST_F(ConfigFileTest, ThePostedDocumentIsJudgedAsItWouldBeRead)
{
    loadText("null");
    const std::pair<const char*, const char*> cases[] = {
        {R"({"security": {"users": "bob"}})", R"(setting "security.users" must be a list, not a string)"},
        {R"({"loader": {"disabled": "my.remote"}})", R"(setting "loader.disabled" must be a list, not a string)"},
        {R"({"security.mode": "users"})",
         R"(member "security.mode" at the top level is one name holding a dot, not the setting "security.mode")"},
        {R"({"interfaces": {"tcp.port": 9600}})",
         R"(member "tcp.port" of "interfaces" is one name holding a dot, not the setting "interfaces.tcp.port")"},
        {R"({"manager.login": true})", R"(member "manager.login" at the top level is one name holding a dot)"},
        {R"({"security": {"mode": "anonymous", "password": 1234}})", ""},
        {R"({"security": {"users": [{"username": "ann", "password": 77}]}})", ""},
        {R"({"security": {"password": 0.1}})",
         R"(setting "security.password" must be a string, or a whole number within 64 bits, not the number 0.1)"},
        {R"({"security": {"users": [{"username": "ann", "password": 1e3}]}})",
         R"(setting "security.users[0].password" must be a string, or a whole number within 64 bits, not the number 1000)"},
        // Off for the interface, off for the clash: null, and the manager switched off.
        {R"({"interfaces": {"ad": {"port": 9512, "enable": null}}})", ""},
        {R"({"manager": {"enable": false}, "interfaces": {"http": {"port": 9512}}})", ""},
        {R"({"security": {"mode": ""}})", ""},
    };
    for (const auto& c : cases)
    {
        const std::string refusal = config.refusal(parse(c.first));
        if (*c.second)
            EXPECT_NE(std::string::npos, refusal.find(c.second)) << c.first << "\n" << refusal;
        else
            EXPECT_EQ("", refusal) << c.first;
    }
    config.setJson(R"({"security": {"mode": "anonymous", "password": 1234}})");
    EXPECT_EQ(Json::Value("1234"), config.Config2::get("security.password"));

    // A clash the file holds blocks no unrelated change; a new one is refused.
    loadText(R"({"interfaces": {"ad": {"port": 9512}}})");
    EXPECT_EQ("", config.refusal(parse(R"({"security": {"mode": "anonymous", "password": "pw"}})")));
    EXPECT_NE("", config.refusal(parse(R"({"interfaces": {"tcp": {"port": 9510}}})")));
}

// A section posted as something other than an object would change nothing: it is
// refused naming the section, as a value of the wrong kind is, and the values stay.
TEST_F(ConfigFileTest, ASectionPostedAsAnotherKindOfValueIsRefusedNotTakenAsNothing)
{
    loadText(R"({"security": {"mode": "anonymous", "password": "pw"}, "connect": {"mail": {"type": "x"}}})");
    const Json::Value before = config.values();
    const std::pair<const char*, const char*> cases[] = {
        {R"({"security": 5})", R"(setting "security" must be an object, not a number)"},
        {R"({"interfaces": {"tcp": false}})", R"(setting "interfaces.tcp" must be an object, not a boolean)"},
        {R"({"interfaces": {"http": null}})", R"(setting "interfaces.http" must be an object, not null)"},
        {R"({"connect": {"mail": []}})", R"(setting "connect.mail" must be an object, not an array)"},
        {R"({"log": "on"})", R"(setting "log" must be an object, not a string)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.second, config.refusal(parse(c.first))) << c.first;
    EXPECT_EQ(before, config.values());
    EXPECT_EQ("", config.refusal(parse(R"({"security": {"mode": "anonymous"}, "interfaces": {"tcp": {}}})")));
}

// What any writer saves, the next start reads: a text holding a zero byte in a
// web-service account or an update answer is written and read back; a name the file
// cannot hold, or a value the start would not read as written, is not written, and the
// file keeps what it held.
TEST_F(ConfigFileTest, WhatAWriterSavesTheNextStartReads)
{
    loadText(R"({"log": {"trace": true}})");
    config.set("connect", parse("{\"mail\": {\"type\": \"oauth2\", \"scope\": \"a\\u0000b\", \"refresh_token\": \"r\"}}"));
    config.set("updates.response", parse("{\"Notes\": \"x\\u0000y\"}"));
    config.set("general.welcome", parse("\"a\\u0000\""));
    ASSERT_NO_THROW(config.save());
    EngineConfig2 next;
    next.setPassphrase(kPassphrase);
    next.setPath(Poco::Path(path));
    ASSERT_NO_THROW(next.load()) << TempFolder::read(path);
    EXPECT_EQ(config.values(), next.values());

    const std::string file = TempFolder::read(path);
    for (const char* key : {"security.mode", "log.enable", "security.users"})
    {
        const Json::Value before = config.values();
        config.set(key, parse(R"({"x": 1})"));
        EXPECT_THROW(config.save(), Poco::DataFormatException) << key;
        EXPECT_EQ(file, TempFolder::read(path)) << key;
        config.update([&](Json::Value& values) { values = before; });
    }
}
