// The machine's side of the end-to-end tests, headless: the real relay client, executor, policy
// engine, approval broker and audit log, with files under the XDG folders of the environment.
// A test drives it line by line on standard input and reads what happens on standard output:
//
//   in:  start | pair | mode ask|auto|deny | answer once|hour|always|deny | advance SECONDS
//        revoke AGENT_ID | agents | stats | quit
//   out: state idle|connecting|online|retrying|failed   (every change)
//        stats FDS THREADS RSS_KIB DUMPABLE               (after "stats": this process, from /proc)
//        code QY1....                                    (after "pair")
//        ask METHOD SUBJECT                              (when a request waits for an answer)
//        agents ID,ID,...                                (after "agents" and on every change)
//        ready                                           (once the host is listening)
//
// Usage: quillory-test-host --relay ws://127.0.0.1:PORT [--time-scale N]
//
// --time-scale N runs the relay client's clocks and timers N times faster than real time, so a
// test sees the 90-second silence watchdog and the back-off without waiting minutes.

#include <QCoreApplication>
#include <QSocketNotifier>

#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <variant>

#include "app/requests/approval_panel_controller.h"
#include "app/requests/executor.h"
#include "app/relay/relay_client.h"
#include "app/storage/settings_store.h"
#include "app/text/strings.h"
#include "core/audit_log.h"
#include "core/core_dumps.h"
#include "core/identity.h"
#include "core/pairing_code.h"
#include "core/paths.h"
#include "core/policy_engine.h"
#include "core/secret_store.h"
#include "tests/support/process_figures.h"

namespace {

using namespace quillory;

void say(const std::string& line) {
    std::cout << line << std::endl;  // flushed: the test reads line by line
}

class PrintedView : public ApprovalView {
public:
    void setAnswerHandler(AnswerHandler handler) override { answer = std::move(handler); }
    void show(const ApprovalRequest& request) override { say("ask " + request.method + " " + request.subject); }
    void setRemaining(double) override {}
    void setQueueLabel(const std::string&) override {}
    void hide() override {}
    AnswerHandler answer;
};

std::string stateName(const RelayClient::State& state) {
    static constexpr const char* kNames[] = {"idle", "connecting", "online", "retrying", "failed"};
    return kNames[state.index()];
}

// The system clocks and timers with time running `scale` times faster from the start.
class ScaledTimers : public RelayTimers {
public:
    explicit ScaledTimers(double scale) : scale_(scale) {}
    std::chrono::system_clock::time_point wallNow() const override {
        return wallStart_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed());
    }
    std::chrono::steady_clock::time_point now() const override { return steadyStart_ + elapsed(); }
    std::unique_ptr<Timer> schedule(std::chrono::nanoseconds delay, std::chrono::nanoseconds repeat,
                                    Task task) override {
        return system_->schedule(shrink(delay), shrink(repeat), std::move(task));
    }

private:
    std::chrono::steady_clock::duration elapsed() const {
        const auto real = std::chrono::steady_clock::now() - steadyStart_;
        return std::chrono::duration_cast<std::chrono::steady_clock::duration>(real * scale_);
    }
    std::chrono::nanoseconds shrink(std::chrono::nanoseconds span) const {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(span / scale_);
    }

    const double scale_;
    const std::shared_ptr<RelayTimers> system_ = RelayTimers::system();
    const std::chrono::system_clock::time_point wallStart_ = std::chrono::system_clock::now();
    const std::chrono::steady_clock::time_point steadyStart_ = std::chrono::steady_clock::now();
};

// Read from inside: a process that is not dumpable hides /proc/PID/fd from its own user.
std::string stats() {
    const pid_t self = ::getpid();
    std::string rss = "0";
    std::istringstream(testing::procField(self, "status", "VmRSS:")) >> rss;
    return "stats " + std::to_string(testing::entriesIn("/proc/self/fd")) + " " +
           std::to_string(testing::entriesIn("/proc/self/task")) + " " + rss + " " +
           std::to_string(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
}

std::optional<ApprovalOutcome> outcomeNamed(const std::string& name) {
    if (name == "once") return ApprovalOutcome::once;
    if (name == "hour") return ApprovalOutcome::hour;
    if (name == "always") return ApprovalOutcome::always;
    if (name == "deny") return ApprovalOutcome::deny;
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    CoreDumps::disable();  // as quillory itself does
    QCoreApplication app(argc, argv);
    std::string relay;
    double timeScale = 1;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--relay") relay = argv[i + 1];
        if (std::string(argv[i]) == "--time-scale") timeScale = std::stod(argv[i + 1]);
    }
    Strings::setLanguageSetting([] { return std::optional<std::string>("en"); });

    SettingsStore settings(SettingsStore::defaultFile());
    settings.update([&relay](Settings& s) {
        if (!relay.empty()) s.relayURL = relay;
        if (s.macName.empty()) s.macName = "Test host";
    });
    FileSecretStore secrets;
    const std::unique_ptr<Identity> identity = Identity::loadOrCreate(secrets, settings.current().macName);
    PolicyEngine policy(settings.current().policy);
    AuditLog audit(AuditLog::fileURL());

    std::atomic<std::int64_t> brokerSeconds{0};
    auto view = std::make_unique<PrintedView>();
    PrintedView* panel = view.get();
    ApprovalPanelController::Options brokerOptions;
    brokerOptions.clock = [&brokerSeconds] {
        return std::chrono::steady_clock::time_point{} + std::chrono::seconds(brokerSeconds.load());
    };
    brokerOptions.ownTimer = false;
    brokerOptions.announce = [](const std::string&, const std::string&) {};
    ApprovalPanelController broker(std::move(view), std::move(brokerOptions));
    const std::shared_ptr<Executor> executor = Executor::create(policy, audit, &broker);

    RelayClient::Options options;
    options.settings = &settings;
    options.cancelApprovals = [&broker](std::optional<std::string> agentId, ApprovalOutcome outcome) {
        broker.cancelAll(std::move(agentId), outcome);
    };
    options.notify = [](const std::string&, const std::string&) {};
    if (timeScale != 1) options.timers = std::make_shared<ScaledTimers>(timeScale);
    RelayClient client(*identity, executor, policy, std::move(options));
    const auto printAgents = [&settings] {
        std::string ids;
        for (const AuthorizedAgent& agent : settings.current().agents) ids += (ids.empty() ? "" : ",") + agent.id;
        say("agents " + ids);
    };
    client.setOnStateChange([](const RelayClient::State& state) { say("state " + stateName(state)); });
    client.setOnAgentsChanged(printAgents);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    const auto obey = [&](const std::string& line) {
        std::istringstream words(line);
        std::string command, argument;
        words >> command >> argument;
        if (command == "start") {
            client.start();
        } else if (command == "pair") {
            const Settings current = settings.current();
            const std::string token = client.openPairing();
            const PairingCode code = PairingCode::withMacName(
                current.relayEndpointForCode(), client.relayPublicKey().value_or(""), identity->macId(),
                identity->xPublicKeyB64(), identity->edPublicKeyB64(), token, current.macName);
            say("code " + code.encoded());
        } else if (command == "mode") {
            if (const auto mode = approvalModeFromText(argument)) policy.setMode(*mode);
        } else if (command == "answer") {
            if (const auto outcome = outcomeNamed(argument); outcome && panel->answer) panel->answer(*outcome);
        } else if (command == "advance") {
            brokerSeconds += std::stoll(argument);
            broker.tick();
        } else if (command == "revoke") {
            client.revoke(argument);
        } else if (command == "agents") {
            printAgents();
        } else if (command == "stats") {
            say(stats());
        } else if (command == "quit") {
            QCoreApplication::quit();
        }
    };
    // Read from the descriptor itself: a buffered stream may take in several lines at once, and
    // the descriptor then has nothing more to announce for the ones still waiting.
    std::string received;
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[4096];
        const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count <= 0) {
            QCoreApplication::quit();
            return;
        }
        received.append(buffer, static_cast<std::size_t>(count));
        for (std::size_t end = received.find('\n'); end != std::string::npos; end = received.find('\n')) {
            const std::string line = received.substr(0, end);
            received.erase(0, end + 1);
            obey(line);
        }
    });
    say("ready");
    const int status = QCoreApplication::exec();
    client.stop();
    executor->waitUntilIdle();
    audit.flush();
    return status;
}
