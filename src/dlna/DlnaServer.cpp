/*
 * Runs the network media server in step with the HTTP server. The constructor registers as its
 * listener, and each start or stop event calls start or stop here. start builds a DlnaHandler,
 * starts the event publisher with the two services' current values, installs the handler on the
 * HTTP server and then starts discovery. stop undoes these in the reverse order. mutex_ guards
 * handler_, whose being set is what isRunning reports.
 */
#include "dlna/DlnaServer.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "config/ConfigManager.h"
#include "config/Settings.h"
#include "core/Crypto.h"
#include "core/LogManager.h"
#include "dlna/Descriptions.h"
#include "dlna/MediaFormats.h"
#include "transcode/Transcoder.h"

namespace {
const char* const kCategory = "Dlna";

// Falls back to the setting's default when there is no configuration manager or the key is unset.
// A key set to an empty string stays empty, and start treats that as not chosen.
std::string readText(ConfigManager* config, const TextSetting& setting) {
    return config && config->has(setting.key) ? config->getString(setting.key) : std::string(setting.defaultValue);
}

// Accepts only the 36-character 8-4-4-4-12 form: dashes at indices 8, 13, 18 and 23, and a hex
// digit of either case everywhere else. Version and variant bits are not checked, so any
// well-formed uuid in the file is kept.
bool validUuid(const std::string& text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}
}  // namespace

DlnaServer::DlnaServer() {
    if (HttpServer* server = HttpServer::instance()) server->addListener(this);
}

// Unregistering first keeps a late start event from restarting the server during destruction.
DlnaServer::~DlnaServer() {
    if (HttpServer* server = HttpServer::instance()) server->removeListener(this);
    stop();
}

std::string DlnaServer::defaultFriendlyName() {
    char host[256] = {};
    // One byte short of the buffer is passed so the zero from the initializer survives a truncated
    // name. A failure or an empty name gives the plain default name.
    if (::gethostname(host, sizeof host - 1) != 0 || !host[0]) return "Zunacast";
    return std::string("Zunacast on ") + host;
}

std::string DlnaServer::deviceUuid() {
    {
        // A uuid already in the file wins, so the device keeps its identity across restarts. A
        // missing or malformed file falls through to making a new one.
        std::ifstream file(kUuidFile);
        std::string text;
        if (file >> text && validUuid(text)) return text;
    }
    unsigned char bytes[16];
    if (!randomBytes(bytes, sizeof bytes)) return std::string();
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4: random
    // Sets the top two bits to 10, the variant bits of standard uuids.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    char text[37];
    // Together with the terminating zero, the 32 lowercase hex digits and four dashes fill the 37
    // bytes exactly.
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    // The uuid is written to a side file and then renamed over kUuidFile, so an interrupted write
    // never leaves a partial uuid where the next start reads. Any failure returns empty, which
    // keeps the server off.
    const std::string temporary = std::string(kUuidFile) + ".tmp";
    {
        std::ofstream file(temporary, std::ios::trunc);
        file << text << "\n";
        if (!file.flush()) return std::string();
    }
    if (std::rename(temporary.c_str(), kUuidFile) != 0) return std::string();
    return text;
}

bool DlnaServer::isRunning() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return handler_ != nullptr;
}

void DlnaServer::serverStarted(const Event&) { start(); }

void DlnaServer::serverStopped(const Event&) { stop(); }

void DlnaServer::start() {
    // Stopping first turns start into a restart when already running. stop takes and releases
    // mutex_ before the lock below is taken.
    stop();
    ConfigManager* config = ConfigManager::instance();
    const bool enabled = config && config->has(Settings::kDlnaEnabled.key) ? config->getBool(Settings::kDlnaEnabled.key)
                                                                           : Settings::kDlnaEnabled.defaultValue;
    if (!enabled) return;
    DlnaHandler::Settings settings;
    settings.account = readText(config, Settings::kDlnaAccount);
    if (settings.account.empty()) {
        LOG_WARNING(kCategory, "The network media server is on but names no account: it stays off until one is chosen");
        return;
    }
    // What the encoder makes is offered to devices beside the files' own formats.
    if (Transcoder::instance().available()) MediaFormats::addConvertedFormat("audio/mpeg", "MP3", MediaFormat::Kind::kAudio);
    settings.friendlyName = readText(config, Settings::kDlnaFriendlyName);
    if (settings.friendlyName.empty()) settings.friendlyName = defaultFriendlyName();
    settings.networks = readText(config, Settings::kDlnaNetworks);
    std::vector<std::string> rejected;
    // Parsed here only to report rejected entries; the handler and discovery receive the text in
    // settings.networks.
    NetworkRule rule(settings.networks, &rejected);
    for (const std::string& entry : rejected)
        LOG_WARNING(kCategory, "The network rule's entry \"%s\" is not an IPv4 network; left out", entry.c_str());
    settings.uuid = deviceUuid();
    if (settings.uuid.empty()) {
        LOG_WARNING(kCategory, "Cannot keep the device's uuid in \"%s\"; the network media server stays off", kUuidFile);
        return;
    }
    HttpServer* server = HttpServer::instance();
    if (!server) return;
    settings.secure = server->getConnector().isSslEnabled();
    settings.port = server->getConnector().getServerPort();
    settings.address = server->getConnector().getServerAddress();

    std::lock_guard<std::mutex> lock(mutex_);
    // The handler, publisher and HTTP route are all set up before discovery starts, so no device
    // learns of the server before its requests can be answered.
    handler_ = std::make_shared<DlnaHandler>(settings, &events_);
    // ContentDirectory is the service whose notices follow the revision; SystemUpdateID is its
    // only evented value.
    events_.start(
        {{"ContentDirectory", [] { return std::vector<std::pair<std::string, std::string>>{
                                     {"SystemUpdateID", std::to_string(DlnaHandler::systemUpdateId())}}; }},
         {"ConnectionManager",
          [] {
              std::string source;
              // Joins with commas, none before the first: infos A and B give "A,B".
              for (const std::string& info : MediaFormats::sourceProtocolInfos()) source += (source.empty() ? "" : ",") + info;
              return std::vector<std::pair<std::string, std::string>>{
                  {"SourceProtocolInfo", source}, {"SinkProtocolInfo", ""}, {"CurrentConnectionIDs", "0"}};
          }}},
        "ContentDirectory", [] { return static_cast<uint64_t>(DlnaHandler::systemUpdateId()); });
    server->setServiceHandler(Descriptions::kPrefix, handler_);

    SsdpServer::Settings discovery;
    discovery.device = {settings.uuid, Descriptions::kDeviceType,
                        {Descriptions::kContentDirectoryType, Descriptions::kConnectionManagerType}};
    discovery.networks = settings.networks;
    discovery.scheme = settings.secure ? "https" : "http";
    discovery.httpPort = settings.port;
    discovery.httpAddress = settings.address;
    ssdp_.start(discovery);
    LOG_INFO(kCategory, "Network media server \"%s\" started for the account \"%s\"", settings.friendlyName.c_str(),
             settings.account.c_str());
}

void DlnaServer::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!handler_) return;
    // Runs in the reverse order of start, so discovery ends before the route and the publisher's
    // thread go away.
    ssdp_.stop();
    if (HttpServer* server = HttpServer::instance()) server->setServiceHandler(Descriptions::kPrefix, nullptr);
    events_.stop();
    handler_.reset();
    LOG_INFO(kCategory, "Network media server stopped");
}
