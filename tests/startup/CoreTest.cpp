#include "startup/Core.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <string>
#include <vector>

#include "core/Home.h"
#include "support/TempDir.h"

namespace {
void record(void* context, const std::string& message) {
    static_cast<std::vector<std::string>*>(context)->push_back(message);
}

const std::vector<std::string> kStartUp = {
    "Loading Config Manager",     "Initializing Database Manager", "Loading User Manager",
    "Loading Site Manager",       "Loading Share Manager",         "Loading Statistics Manager",
    "Starting Task Runner",       "Initializing Indexer",          "Starting Indexer",
};
const std::vector<std::string> kCleanUp = {
    "Stopping Http server",      "Stopping Indexer",       "Stopping Task Runner",
    "Saving Statistics Manager", "Saving Share Manager",   "Saving Site Manager",
    "Saving User Manager",       "Saving Config Manager",
};

// What the program does before it starts: the shipped init scripts create the tables.
void prepareHome() {
    std::string error;
    ASSERT_TRUE(Home::prepare(Home::distDirectory(""), error)) << error;
}
}  // namespace

// The sequences announce every step before it runs, in a fixed order; "Initializing server" and
// "Cleaning up server" go only to the log.
TEST(Core, AnnouncesItsStepsInOrderAndLogsTheRest) {
    TempHome home;
    prepareHome();
    std::vector<std::string> startUp, cleanUp;
    createManagers();
    ASSERT_EQ(0, Core::initialize(record, &startUp));
    EXPECT_EQ(0, Core::cleanup(record, &cleanUp));
    EXPECT_EQ(kStartUp, startUp);
    EXPECT_EQ(kCleanUp, cleanUp);

    // A missing server.xml was no obstacle; the clean-up wrote it.
    EXPECT_TRUE(boost::filesystem::exists("conf/server.xml"));
    boost::filesystem::directory_iterator logs("logs");
    ASSERT_NE(boost::filesystem::directory_iterator(), logs);
    const std::string log = readFile(logs->path().string());
    EXPECT_NE(std::string::npos, log.find("] Core - Initializing server\r\n"));
    EXPECT_NE(std::string::npos, log.find("] Core - Cleaning up server\r\n"));
}

TEST(Core, ANullCallbackRunsEveryStepSilently) {
    TempHome home;
    prepareHome();
    createManagers();
    EXPECT_EQ(0, Core::initialize(nullptr, nullptr));
    EXPECT_EQ(0, Core::cleanup(nullptr, nullptr));
    EXPECT_TRUE(boost::filesystem::exists("conf/server.xml"));
}

// A database that cannot be opened ends the start-up at its step: nothing after it is announced.
TEST(Core, AFailingStepEndsTheStartUpWithOne) {
    TempHome home;
    prepareHome();
    writeFile("conf/server.xml",
              "<server><databaseManager><databases><database><name>server</name><path>missing/server.db</path>"
              "</database></databases></databaseManager></server>");
    std::vector<std::string> startUp;
    createManagers();
    EXPECT_EQ(1, Core::initialize(record, &startUp));
    EXPECT_EQ((std::vector<std::string>{"Loading Config Manager", "Initializing Database Manager"}), startUp);
    Core::cleanup(nullptr, nullptr);  // only to take the managers down for the next test
}
