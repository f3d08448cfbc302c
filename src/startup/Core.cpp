#include "startup/Core.h"

#include <iostream>

#include <ace/Init_ACE.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "admin/SetupGate.h"
#include "config/ConfigManager.h"
#include "core/LogManager.h"
#include "core/Task.h"
#include "core/TaskRunner.h"
#include "config/Settings.h"
#include "db/DatabaseManager.h"
#include "imaging/Thumbnailer.h"
#include "dlna/DlnaServer.h"
#include "dlna/PlaylistSource.h"
#include "http/HttpServer.h"
#include "library/Library.h"
#include "library/UserData.h"
#include "media/Indexer.h"
#include "media/ShareHandler.h"
#include "media/ShareManager.h"
#include "media/StatisticsManager.h"
#include "script/JsHandler.h"
#include "security/ClientSecrets.h"
#include "security/DownloadAccounting.h"
#include "security/UserManager.h"
#include "site/SiteManager.h"
#include "subsonic/SubsonicHandler.h"
#include "transcode/Transcoder.h"

namespace {
constexpr int kHourlySave = 3600;
// Transfers wait in memory until saved, so statistics are saved far more often.
constexpr int kStatisticsSave = 30;

void announce(ProgressCallback callback, void* context, const char* message) {
    if (callback) callback(context, message);
}

// The last save of a manager before the process ends: a failure is logged like a failed periodic
// save, naming the manager, as nothing will retry it.
bool saveAtShutdown(PersistentManager* manager, const char* name) {
    if (manager->save() == 0) return true;
    LOG_WARNING("Core", "Failed to save a persistent manager (%s) at shut-down", name);
    return false;
}

void scheduleSave(PersistentManager* manager, int seconds) {
    TaskRunner::instance()->schedule(std::make_unique<SaveTask>(manager), seconds, seconds);
}

// Devices browse the playlists that the apps keep per user.
class UserPlaylists : public PlaylistSource {
public:
    std::vector<Playlist> playlists(int64_t userId) override {
        std::vector<Playlist> result;
        if (UserData* data = UserData::instance()) {
            for (const UserData::Playlist& kept : data->playlists(userId)) result.push_back(convert(kept));
        }
        return result;
    }
    bool playlist(int64_t userId, int64_t playlistId, Playlist& playlist) override {
        UserData* data = UserData::instance();
        UserData::Playlist kept;
        if (!data || !data->playlist(userId, playlistId, kept)) return false;
        playlist = convert(kept);
        return true;
    }

private:
    static Playlist convert(const UserData::Playlist& kept) {
        Playlist playlist;
        playlist.id = kept.id;
        playlist.name = kept.name;
        playlist.tracks = kept.tracks;
        playlist.trackCount = kept.trackCount;
        return playlist;
    }
};

UserPlaylists userPlaylists;

// Scaled pictures live in the home, bounded by the setting (in megabytes).
void openPictureCache() {
    ConfigManager* config = ConfigManager::instance();
    int megabytes = Settings::kPictureCacheSize.defaultValue;
    if (config->has(Settings::kPictureCacheSize.key)) megabytes = config->getInt(Settings::kPictureCacheSize.key);
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::absolute("cache/pictures", error);
    Thumbnailer::instance().open(error ? std::string() : folder.string(), static_cast<uint64_t>(std::max(0, megabytes)) << 20);
}
}  // namespace

void createManagers() {
    ACE::init();
    ConfigManager::createInstance();
    DatabaseManager::createInstance();
    LogManager::createInstance();
    ShareManager::createInstance();
    SiteManager::createInstance();
    UserManager::createInstance();
    // Quota checks and the file sender count transfers through the statistics.
    DownloadAccounting::install(StatisticsManager::createInstance());
    // Before the configuration names the handlers.
    ShareHandler::registerKind();
    JsHandler::registerKind();
    SubsonicHandler::registerKind();
    HttpServer::createInstance();
    Indexer::createInstance();
    // Observes the indexer and the shares, so after both.
    Library::createInstance();
    // Observe the users (removal takes their app secrets and music data along).
    ClientSecrets::createInstance();
    UserData::createInstance();
    // Follows the HTTP server's starts and stops.
    DlnaServer::createInstance();
    PlaylistSource::install(&userPlaylists);
    TaskRunner::createInstance();
}

CommandManagers::CommandManagers(Scope scope) : scope_(scope) {
    ACE::init();
    ConfigManager::createInstance();
    DatabaseManager::createInstance();
    LogManager::createInstance();
    if (scope_ == Scope::kUsersAndShares) ShareManager::createInstance();
    UserManager::createInstance();

    ConfigManager::instance()->load();
    if (!DatabaseManager::instance()->initialize()) return;
    // Users before shares: the rules of the shares name them.
    UserManager::instance()->load();
    if (scope_ == Scope::kUsersAndShares) ShareManager::instance()->load();
    ready_ = true;
}

CommandManagers::~CommandManagers() {
    UserManager::destroyInstance();
    if (scope_ == Scope::kUsersAndShares) ShareManager::destroyInstance();
    LogManager::destroyInstance();
    DatabaseManager::destroyInstance();
    ConfigManager::destroyInstance();
    ACE::fini();
}

namespace Core {

int initialize(ProgressCallback callback, void* context) {
    announce(callback, context, "Loading Config Manager");
    if (ConfigManager::instance()->load() != 0) return 1;

    LogManager::instance()->info("Core", "Initializing server");

    announce(callback, context, "Initializing Database Manager");
    if (!DatabaseManager::instance()->initialize()) return 1;

    announce(callback, context, "Loading User Manager");
    if (UserManager::instance()->load() != 0) return 1;

    announce(callback, context, "Loading Site Manager");
    if (SiteManager::instance()->load() != 0) return 1;

    announce(callback, context, "Loading Share Manager");
    if (ShareManager::instance()->load() != 0) return 1;

    announce(callback, context, "Loading Statistics Manager");
    if (StatisticsManager::instance()->load() != 0) return 1;

    announce(callback, context, "Starting Task Runner");
    if (!TaskRunner::instance()->start()) return 1;

    announce(callback, context, "Initializing Indexer");
    if (!Indexer::instance()->initialize()) return 1;
    // The library's tables follow the index's (an upgraded index is derived here).
    if (!Library::instance()->initialize()) return 1;

    announce(callback, context, "Starting Indexer");
    if (!Indexer::instance()->start()) return 1;

    openPictureCache();

    // Finds the encoder and says whether transcoding is on; the server runs either way.
    Transcoder::instance().start();

    scheduleSave(ConfigManager::instance(), kHourlySave);
    scheduleSave(ShareManager::instance(), kHourlySave);
    scheduleSave(SiteManager::instance(), kHourlySave);
    scheduleSave(StatisticsManager::instance(), kStatisticsSave);
    scheduleSave(UserManager::instance(), kHourlySave);

    // A server nobody can log on to yet is set up in the browser; the code lets its owner do that
    // from another machine (the console and the log are theirs, the network is not).
    const std::string code = SetupGate::instance().begin();
    if (!code.empty()) {
        std::cout << "No account exists yet: open this server's address in a browser to create the administrator.\n"
                  << "From another machine the set-up page asks for this code: " << code << std::endl;
    }
    return 0;
}

int cleanup(ProgressCallback callback, void* context) {
    LogManager::instance()->info("Core", "Cleaning up server");

    announce(callback, context, "Stopping Http server");
    HttpServer::instance()->stop();
    Thumbnailer::instance().close();

    Transcoder::instance().stop();

    announce(callback, context, "Stopping Indexer");
    Indexer::instance()->stop();

    announce(callback, context, "Stopping Task Runner");
    TaskRunner::instance()->stop(TaskRunner::StopMode::kRunDue);

    // Every save is tried whatever the ones before it did.
    bool saved = true;
    announce(callback, context, "Saving Statistics Manager");
    saved = saveAtShutdown(StatisticsManager::instance(), "Statistics Manager") && saved;

    announce(callback, context, "Saving Share Manager");
    saved = saveAtShutdown(ShareManager::instance(), "Share Manager") && saved;

    announce(callback, context, "Saving Site Manager");
    saved = saveAtShutdown(SiteManager::instance(), "Site Manager") && saved;

    announce(callback, context, "Saving User Manager");
    saved = saveAtShutdown(UserManager::instance(), "User Manager") && saved;

    announce(callback, context, "Saving Config Manager");
    saved = saveAtShutdown(ConfigManager::instance(), "Config Manager") && saved;

    PlaylistSource::install(nullptr);
    DlnaServer::destroyInstance();
    TaskRunner::destroyInstance();
    UserData::destroyInstance();
    ClientSecrets::destroyInstance();
    Library::destroyInstance();
    Indexer::destroyInstance();
    HttpServer::destroyInstance();
    DownloadAccounting::uninstall(StatisticsManager::instance());
    StatisticsManager::destroyInstance();
    UserManager::destroyInstance();
    SiteManager::destroyInstance();
    ShareManager::destroyInstance();
    LogManager::destroyInstance();
    DatabaseManager::destroyInstance();
    ConfigManager::destroyInstance();

    ACE::fini();
    return saved ? 0 : 1;
}

}  // namespace Core
