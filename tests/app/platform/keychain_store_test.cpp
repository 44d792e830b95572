#include "app/platform/keychain_store.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QEventLoop>
#include <QMap>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <gtest/gtest.h>
#include <qt6keychain/keychain.h>

#include <chrono>
#include <csignal>
#include <dlfcn.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <sys/prctl.h>
#include <thread>
#include <vector>

#include "tests/support/file_text.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSecretsName = "org.freedesktop.secrets";
constexpr auto kStartupBound = 10s;  // generous: daemons start in well under a second
constexpr auto kPollStep = 20ms;
constexpr const char* kOtherService = "org.quillory.Elsewhere";

// A session bus that starts nothing on demand (no service directories), so a bus without a
// keyring daemon really has no Secret Service, even where gnome-keyring is installed.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=@DIR@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Desktop hints that could steer QtKeychain to KWallet instead of the Secret Service.
constexpr const char* kDesktopVariables[] = {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "GNOME_DESKTOP_SESSION_ID",
                                             "KDE_FULL_SESSION", "KDE_SESSION_VERSION"};

using Clock = std::chrono::steady_clock;

// Daemons announce readiness only on the bus, so their start-up is awaited by polling it.
bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = kStartupBound) {
    const auto deadline = Clock::now() + bound;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(kPollStep);
    }
    return true;
}

fs::path makeTemporaryFolder(const std::string& stem) {
    std::string pattern = (fs::temp_directory_path() / (stem + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
}

// Child daemons get SIGTERM when the test process ends, however it ends.
std::unique_ptr<QProcess> makeChild(const QString& program, const QStringList& arguments) {
    auto process = std::make_unique<QProcess>();
    process->setProgram(program);
    process->setArguments(arguments);
    process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    return process;
}

// The application object and one private session bus for the whole test process.
//
// The bus lives as long as the process: libsecret keeps a GDBus connection to it that ends
// the process with SIGTERM when the bus goes away, so the bus is only stopped by the death of
// the test process itself.
class TestBus {
public:
    static TestBus& instance() {
        static TestBus bus;
        return bus;
    }

    void start() {
        static int argc = 1;
        static char name[] = "keychain_store_test";
        static char* argv[] = {name, nullptr};
        // Kept for the life of the process: keychain jobs may outlive any single test.
        application_ = new QCoreApplication(argc, argv);
        qDBusRegisterMetaType<QMap<QString, QString>>();
        for (const char* variable : kDesktopVariables) ::unsetenv(variable);

        root_ = makeTemporaryFolder("quillory-keychain");
        if (root_.empty()) return fail("cannot create a temporary folder");
        const QString daemon = QStandardPaths::findExecutable("dbus-daemon");
        if (daemon.isEmpty()) return fail("dbus-daemon is not installed");

        std::string config = kBusConfig;
        config.replace(config.find("@DIR@"), 5, root_.string());
        const fs::path configPath = root_ / "bus.conf";
        std::ofstream(configPath) << config;

        process_ = makeChild(daemon, {"--config-file=" + QString::fromStdString(configPath.string()),
                                      "--print-address=1", "--nofork"})
                       .release();  // dies with the process, see above
        process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_->start();
        const bool printed = pollUntil([this] {
            process_->waitForReadyRead(static_cast<int>(kPollStep.count()));
            return process_->canReadLine() || process_->state() == QProcess::NotRunning;
        });
        if (!printed || !process_->canReadLine()) return fail("dbus-daemon did not print its address");
        address_ = QString::fromUtf8(process_->readLine().trimmed());
        qputenv("DBUS_SESSION_BUS_ADDRESS", address_.toUtf8());
        probe_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address_, "keychain-test-probe"));
        if (!probe_->isConnected()) fail("cannot connect to the private bus");
    }

    void removeFolder() {
        std::error_code ignored;
        if (!root_.empty()) fs::remove_all(root_, ignored);
    }

    static bool installed() { return !QStandardPaths::findExecutable("dbus-daemon").isEmpty(); }
    bool ready() const { return problem_.empty(); }
    const std::string& problem() const { return problem_; }
    const fs::path& root() const { return root_; }
    QDBusConnection& probe() { return *probe_; }

    bool hasSecretService() { return probe_->interface()->isServiceRegistered(kSecretsName).value(); }

    // Counts the keychain items under service and key straight from the Secret Service, using
    // the attribute names QtKeychain stores its items with.
    int itemCount(const std::string& service, const std::string& key) {
        QDBusMessage call = QDBusMessage::createMethodCall(kSecretsName, "/org/freedesktop/secrets",
                                                           "org.freedesktop.Secret.Service", "SearchItems");
        const QMap<QString, QString> attributes{{"server", QString::fromStdString(service)},
                                                {"user", QString::fromStdString(key)}};
        call << QVariant::fromValue(attributes);
        const QDBusMessage reply = probe_->call(call);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2) return -1;
        const auto unlocked = qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(0));
        const auto locked = qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(1));
        return static_cast<int>(unlocked.size() + locked.size());
    }

private:
    void fail(const std::string& problem) { problem_ = problem; }

    QCoreApplication* application_ = nullptr;
    QProcess* process_ = nullptr;
    fs::path root_;
    QString address_;
    std::unique_ptr<QDBusConnection> probe_;
    std::string problem_;
};

class BusEnvironment : public ::testing::Environment {
public:
    void SetUp() override { TestBus::instance().start(); }
    void TearDown() override { TestBus::instance().removeFolder(); }
};

[[maybe_unused]] ::testing::Environment* const kBusEnvironment = ::testing::AddGlobalTestEnvironment(new BusEnvironment);

// gnome-keyring-daemon with a home of its own, its login keyring created and unlocked with an
// empty password read from standard input.
class KeyringDaemon {
public:
    static bool installed() { return !QStandardPaths::findExecutable("gnome-keyring-daemon").isEmpty(); }

    // Empty when the daemon serves the Secret Service on the test bus; otherwise what went wrong.
    std::string start() {
        TestBus& bus = TestBus::instance();
        home_ = makeTemporaryFolder((bus.root() / "keyring").string());
        if (home_.empty()) return "cannot create the keyring home";
        const fs::path runtime = home_ / "run";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        const auto set = [&](const char* name, const fs::path& path) {
            environment.insert(name, QString::fromStdString(path.string()));
        };
        set("HOME", home_);
        set("XDG_DATA_HOME", home_ / "data");
        set("XDG_CONFIG_HOME", home_ / "config");
        set("XDG_CACHE_HOME", home_ / "cache");
        set("XDG_RUNTIME_DIR", runtime);

        process_ = makeChild(QStandardPaths::findExecutable("gnome-keyring-daemon"),
                             {"--foreground", "--unlock", "--components=secrets"});
        process_->setProcessEnvironment(environment);
        process_->setProcessChannelMode(QProcess::MergedChannels);
        process_->setStandardOutputFile(QString::fromStdString((home_ / "daemon.log").string()));
        process_->start();
        if (!process_->waitForStarted()) return "gnome-keyring-daemon did not start";
        // The unlock password is read up to a newline; empty input would leave the keyring locked.
        process_->write("\n");
        process_->waitForBytesWritten();  // nothing else runs an event loop to send it
        process_->closeWriteChannel();

        const bool up = pollUntil([&] { return bus.hasSecretService() || process_->state() == QProcess::NotRunning; });
        if (!up || !bus.hasSecretService()) return "no Secret Service on the bus: " + testing::fileText(home_ / "daemon.log");
        return {};
    }

    void pause() { ::kill(static_cast<pid_t>(process_->processId()), SIGSTOP); }
    void resume() { ::kill(static_cast<pid_t>(process_->processId()), SIGCONT); }

    // Ends the daemon and waits until its name has left the bus, so the next suite starts clean.
    void stop() {
        if (!process_) return;
        resume();
        process_->terminate();
        if (!process_->waitForFinished(5000)) {
            process_->kill();
            process_->waitForFinished(5000);
        }
        process_.reset();
        pollUntil([] { return !TestBus::instance().hasSecretService(); });
        forgetCachedService();
    }

private:
    // libsecret keeps its session with the first daemon it met for the life of the process; a
    // later daemon in this process would reject it. Dropping the cache makes libsecret start over.
    static void forgetCachedService() {
        void* library = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_NOLOAD);
        if (library == nullptr) return;  // never loaded: nothing cached
        if (auto disconnect = reinterpret_cast<void (*)()>(::dlsym(library, "secret_service_disconnect")))
            disconnect();
        ::dlclose(library);
    }

    std::unique_ptr<QProcess> process_;
    fs::path home_;
};

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes everyByteValue() {
    Bytes bytes;
    for (int round = 0; round < 4; ++round)
        for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<std::uint8_t>(value));
    return bytes;
}

// A temporary folder for file stores, and a key of the test's own.
class KeychainTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestBus& bus = TestBus::instance();
        if (!bus.installed()) GTEST_SKIP() << "dbus-daemon is not installed (scripts/setup.sh installs it)";
        ASSERT_TRUE(bus.ready()) << bus.problem();
        folder_ = makeTemporaryFolder((TestBus::instance().root() / "files").string());
        ASSERT_FALSE(folder_.empty());
    }

    // Named after the test, so tests sharing one keyring never see each other's items.
    static std::string key() {
        return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".v1";
    }

    std::unique_ptr<FileSecretStore> fileStore() { return std::make_unique<FileSecretStore>(folder_ / "secrets"); }

    // A file store whose folder cannot be created: a regular file sits where its parent should be.
    std::unique_ptr<FileSecretStore> unwritableFileStore() {
        std::ofstream(folder_ / "blocker") << "x";
        return std::make_unique<FileSecretStore>(folder_ / "blocker" / "secrets");
    }

    fs::path folder_;
};

// ---- with a working Secret Service ----

class KeychainServiceTest : public KeychainTest {
protected:
    static void SetUpTestSuite() {
        if (!TestBus::instance().ready() || !KeyringDaemon::installed()) return;
        daemon_ = new KeyringDaemon;
        problem_ = daemon_->start();
    }
    static void TearDownTestSuite() {
        if (daemon_) daemon_->stop();
        delete daemon_;
        daemon_ = nullptr;
    }
    void SetUp() override {
        KeychainTest::SetUp();
        if (IsSkipped()) return;
        if (!KeyringDaemon::installed())
            GTEST_SKIP() << "gnome-keyring-daemon is not installed (scripts/setup.sh installs it)";
        ASSERT_TRUE(problem_.empty()) << problem_;
    }

    static int itemCount(const std::string& key, const std::string& service = kApplicationId) {
        return TestBus::instance().itemCount(service, key);
    }

    static inline KeyringDaemon* daemon_ = nullptr;
    static inline std::string problem_;
    KeychainStore keychain_;
};

TEST_F(KeychainServiceTest, KeepsEveryByteOfTheValue) {
    const std::vector<Bytes> values = {
        {},
        {0x00},
        {0xFF},
        {0x00, 0xFF, 0x00, 'a', 0x80, 0x7F, 0x00},
        bytesOf("plain text that happens to be valid base64=="),
        everyByteValue(),
    };
    for (const Bytes& value : values) {
        SCOPED_TRACE(::testing::PrintToString(value));
        ASSERT_TRUE(keychain_.set(value, key()));
        EXPECT_EQ(keychain_.data(key()), value);
        EXPECT_EQ(itemCount(key()), 1);
    }
}

TEST_F(KeychainServiceTest, SetReplacesTheValueInOneItem) {
    ASSERT_TRUE(keychain_.set(bytesOf("a much longer first value"), key()));
    ASSERT_TRUE(keychain_.set(bytesOf("second"), key()));
    EXPECT_EQ(keychain_.data(key()), bytesOf("second"));
    EXPECT_EQ(itemCount(key()), 1);
}

// An item stored as text under the same key (by an older version, or another tool using the
// same library) is found before binary items; set must not leave it shadowing the new value.
TEST_F(KeychainServiceTest, SetReplacesATextItemUnderTheSameKey) {
    auto job = std::make_unique<QKeychain::WritePasswordJob>(kApplicationId);
    job->setAutoDelete(false);
    job->setKey(QString::fromStdString(key()));
    job->setTextData("stored as text");
    QEventLoop loop;
    QObject::connect(job.get(), &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(KeychainStore::kDefaultTimeout, &loop, &QEventLoop::quit);
    job->start();
    loop.exec();
    ASSERT_EQ(job->error(), QKeychain::NoError) << job->errorString().toStdString();
    ASSERT_EQ(keychain_.data(key()), bytesOf("stored as text"));

    ASSERT_TRUE(keychain_.set({0x00, 0xFF}, key()));
    EXPECT_EQ(keychain_.data(key()), (Bytes{0x00, 0xFF}));
    EXPECT_EQ(itemCount(key()), 1);
}

TEST_F(KeychainServiceTest, AbsentAndRemovedKeysGiveNothing) {
    EXPECT_EQ(keychain_.data(key()), std::nullopt);
    keychain_.remove(key());  // absent: no error, nothing to see

    ASSERT_TRUE(keychain_.set(bytesOf("value"), key()));
    keychain_.remove(key());
    EXPECT_EQ(keychain_.data(key()), std::nullopt);
    EXPECT_EQ(itemCount(key()), 0);
}

TEST_F(KeychainServiceTest, ServiceAndKeyTogetherNameTheItem) {
    KeychainStore elsewhere(kOtherService);
    ASSERT_TRUE(keychain_.set(bytesOf("ours"), key()));
    ASSERT_TRUE(elsewhere.set(bytesOf("theirs"), key()));
    ASSERT_TRUE(keychain_.set(bytesOf("other key"), key() + ".other"));

    EXPECT_EQ(keychain_.data(key()), bytesOf("ours"));
    EXPECT_EQ(elsewhere.data(key()), bytesOf("theirs"));
    EXPECT_EQ(itemCount(key(), kApplicationId), 1);

    elsewhere.remove(key());
    EXPECT_EQ(keychain_.data(key()), bytesOf("ours"));
}

TEST_F(KeychainServiceTest, FallbackMovesAValueOnlyTheKeychainHoldsIntoTheFile) {
    const Bytes value = {0x00, 0x01, 0xFF, 0xFE};
    ASSERT_TRUE(keychain_.set(value, key()));
    FallbackSecretStore store(fileStore(), std::make_unique<KeychainStore>());

    EXPECT_EQ(store.data(key()), value);
    EXPECT_EQ(store.primary().data(key()), value);
    EXPECT_EQ(keychain_.data(key()), std::nullopt);
    EXPECT_EQ(store.data(key()), value);  // now from the file
}

TEST_F(KeychainServiceTest, FallbackKeepsTheKeychainWhenTheFileCannotBeWritten) {
    const Bytes value = {0xFF, 0x00, 0xFF};
    ASSERT_TRUE(keychain_.set(value, key()));
    FallbackSecretStore store(unwritableFileStore(), std::make_unique<KeychainStore>());

    EXPECT_EQ(store.data(key()), value);
    EXPECT_EQ(keychain_.data(key()), value);  // not removed: the move did not happen

    EXPECT_TRUE(store.set(bytesOf("newer"), key()));  // lands in the keychain instead
    EXPECT_EQ(keychain_.data(key()), bytesOf("newer"));
    EXPECT_EQ(store.data(key()), bytesOf("newer"));
}

TEST_F(KeychainServiceTest, FallbackSetLeavesNoOlderCopyInTheKeychain) {
    ASSERT_TRUE(keychain_.set(bytesOf("older"), key()));
    FallbackSecretStore store(fileStore(), std::make_unique<KeychainStore>());

    ASSERT_TRUE(store.set(bytesOf("newer"), key()));
    EXPECT_EQ(store.primary().data(key()), bytesOf("newer"));
    EXPECT_EQ(keychain_.data(key()), std::nullopt);

    store.remove(key());
    EXPECT_EQ(store.data(key()), std::nullopt);
}

// ---- with a Secret Service that stops answering ----

class KeychainStuckServiceTest : public KeychainServiceTest {};

TEST_F(KeychainStuckServiceTest, CallsGiveUpAndDroppedWritesNeverLand) {
    ASSERT_TRUE(keychain_.set(bytesOf("before"), key()));
    daemon_->pause();
    KeychainStore impatient(kApplicationId, 200ms);
    EXPECT_EQ(impatient.data(key()), std::nullopt);
    EXPECT_FALSE(impatient.set(bytesOf("during"), key()));
    impatient.remove(key());
    daemon_->resume();

    // Once the service answers again the store works, and what was reported failed did not
    // happen after all.
    EXPECT_EQ(keychain_.data(key()), bytesOf("before"));
    ASSERT_TRUE(keychain_.set(bytesOf("after"), key()));
    EXPECT_EQ(keychain_.data(key()), bytesOf("after"));
}

// ---- with no Secret Service on the bus ----

class KeychainWithoutServiceTest : public KeychainTest {
protected:
    void SetUp() override {
        KeychainTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(pollUntil([] { return !TestBus::instance().hasSecretService(); }))
            << "something else serves " << kSecretsName << " on the test bus";
    }
    KeychainStore keychain_;
};

TEST_F(KeychainWithoutServiceTest, ReadsGiveNothingAndWritesFail) {
    EXPECT_EQ(keychain_.data(key()), std::nullopt);
    EXPECT_FALSE(keychain_.set(bytesOf("value"), key()));
    keychain_.remove(key());
    EXPECT_EQ(keychain_.data(key()), std::nullopt);
}

TEST_F(KeychainWithoutServiceTest, FallbackWorksThroughItsFileStore) {
    FallbackSecretStore store(fileStore(), std::make_unique<KeychainStore>());
    EXPECT_EQ(store.data(key()), std::nullopt);
    ASSERT_TRUE(store.set({0x00, 0xFF}, key()));
    EXPECT_EQ(store.data(key()), (Bytes{0x00, 0xFF}));
    EXPECT_EQ(store.primary().data(key()), (Bytes{0x00, 0xFF}));
    store.remove(key());
    EXPECT_EQ(store.data(key()), std::nullopt);
}

TEST_F(KeychainWithoutServiceTest, FallbackReportsFailureWhenNeitherStoreCanWrite) {
    FallbackSecretStore store(unwritableFileStore(), std::make_unique<KeychainStore>());
    EXPECT_FALSE(store.set(bytesOf("value"), key()));
    EXPECT_EQ(store.data(key()), std::nullopt);
}

}  // namespace
}  // namespace quillory
