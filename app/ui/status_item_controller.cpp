#include "app/ui/status_item_controller.h"

#include <QAction>
#include <QActionGroup>
#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QSystemTrayIcon>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "app/text/strings.h"
#include "core/unicode.h"

namespace quillory {

namespace {

using Appearance = StatusItemController::Appearance;

const Strings& strings() { return Strings::shared(); }

// One picture per appearance; each comes in a light and a dark variant.
constexpr std::array<std::pair<Appearance, const char*>, 5> kIconNames{{
    {Appearance::noAgents, "no-agents"},
    {Appearance::agentsAway, "agents-away"},
    {Appearance::agentPresent, "agent-present"},
    {Appearance::commandsPaused, "commands-paused"},
    {Appearance::relayFailed, "relay-failed"},
}};

// Elapsed-time units, largest first: from `from` seconds on, the time shows as n / per with key.
struct TimeUnit {
    std::int64_t from;
    std::int64_t per;
    const char* key;
};
constexpr std::int64_t kJustNow = 5;
constexpr std::array<TimeUnit, 4> kTimeUnits{{
    {86400, 86400, "time.days"},
    {3600, 3600, "time.hours"},
    {60, 60, "time.minutes"},
    {kJustNow, 1, "time.seconds"},
}};

// Menus read "&" as a keyboard accelerator; texts that come from agents must show it as is.
QString menuText(const std::string& text) {
    return QString::fromStdString(text).replace(QLatin1Char('&'), QLatin1String("&&"));
}

std::string withoutLineFeeds(std::string text) {
    for (char& c : text)
        if (c == '\n') c = ' ';
    return text;
}

bool panelIsDark() {
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

// The picture used when no icon file can be drawn.
QIcon textIcon() {
    QPixmap pixmap(44, 44);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    QFont font = painter.font();
    font.setBold(true);
    font.setPixelSize(20);
    painter.setFont(font);
    painter.setPen(panelIsDark() ? Qt::white : Qt::black);
    painter.drawText(pixmap.rect(), Qt::AlignCenter, StatusItemController::kTextFallback);
    return QIcon(pixmap);
}

}  // namespace

StatusItemController::StatusItemController(Clock clock)
    : clock_(std::move(clock)), menu_(std::make_unique<QMenu>()), tray_(std::make_unique<QSystemTrayIcon>()) {
    tray_->setContextMenu(menu_.get());
    QObject::connect(menu_.get(), &QMenu::aboutToShow, menu_.get(), [this] { menuNeedsUpdate(); });
    // A left click opens the same menu: the tray item has nothing else to offer.
    QObject::connect(tray_.get(), &QSystemTrayIcon::activated, menu_.get(),
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         if (reason == QSystemTrayIcon::Trigger) menu_->popup(QCursor::pos());
                     });
    render();
}

StatusItemController::~StatusItemController() {
    // The tray refers to the menu: let it go first.
    tray_.reset();
}

void StatusItemController::show() { tray_->show(); }

StatusItemController::Appearance StatusItemController::appearance() const {
    if (model.paused) return Appearance::commandsPaused;
    if (std::holds_alternative<RelayClient::Failed>(model.relayState)) return Appearance::relayFailed;
    if (model.agents.empty()) return Appearance::noAgents;
    if (!std::holds_alternative<RelayClient::Online>(model.relayState) || model.online.empty())
        return Appearance::agentsAway;
    return Appearance::agentPresent;
}

QString StatusItemController::iconResource(Appearance appearance, bool darkPanel) {
    for (const auto& [candidate, name] : kIconNames) {
        if (candidate == appearance)
            return QStringLiteral(":/icons/tray-%1-%2.svg").arg(name, darkPanel ? "dark" : "light");
    }
    return {};
}

QIcon StatusItemController::icon() const { return tray_->icon(); }

void StatusItemController::render() {
    const QString file = iconResource(appearance(), panelIsDark());
    if (file != shownIcon_) {
        const QIcon picture(file);
        tray_->setIcon(picture.pixmap(22, 22).isNull() ? textIcon() : picture);
        shownIcon_ = file;
    }
    tray_->setToolTip(QString::fromStdString(statusLine()));
}

std::string StatusItemController::displayName(const AuthorizedAgent& agent) {
    return agent.name.empty() ? Unicode::characterPrefix(agent.id, 8) : agent.name;
}

std::string StatusItemController::statusLine() const {
    const Strings& t = strings();
    if (model.paused) return t.s("menu.state.paused");
    struct Line {
        const Model& model;
        const Strings& t;
        std::string operator()(const RelayClient::Retrying& retrying) const {
            const std::string wait = Strings::format(t.s("time.seconds"), {retrying.seconds});
            return Strings::format(t.s("menu.state.offline"), {Strings::format(t.s("fail.retry"), {wait})});
        }
        std::string operator()(const RelayClient::Failed& failed) const {
            return Strings::format(t.s("menu.state.offline"), {failed.reason});
        }
        std::string operator()(const RelayClient::Idle&) const {
            return t.s(model.agents.empty() ? "menu.state.unpaired" : "menu.state.waiting");
        }
        std::string operator()(const RelayClient::Connecting&) const { return t.s("menu.state.connecting"); }
        std::string operator()(const RelayClient::Online&) const {
            if (model.agents.empty()) return t.s("menu.state.unpaired");
            std::vector<const AuthorizedAgent*> present;
            for (const AuthorizedAgent& agent : model.agents)
                if (model.online.contains(agent.id)) present.push_back(&agent);
            if (present.empty()) return t.s("menu.state.waiting");
            std::string who = displayName(*present.front());
            if (present.size() > 1) who += " +" + std::to_string(present.size() - 1);
            return Strings::format(t.s("menu.state.connected"), {who});
        }
    };
    return std::visit(Line{model, t}, model.relayState);
}

std::string StatusItemController::relative(double seconds) {
    // Times beyond any real age (a damaged settings file) show as that many days, capped.
    constexpr double kLargest = static_cast<double>(std::numeric_limits<std::int64_t>::max() / 2);
    const std::int64_t n = seconds > 0 ? static_cast<std::int64_t>(std::min(std::trunc(seconds), kLargest)) : 0;
    for (const TimeUnit& unit : kTimeUnits) {
        if (n >= unit.from) return Strings::format(strings().s(unit.key), {n / unit.per});
    }
    return strings().s("time.now");
}

std::string StatusItemController::agentLine(const AuthorizedAgent& agent) const {
    const Strings& t = strings();
    const std::string name = displayName(agent);
    if (!agent.lastCommand || !agent.lastCommandAt) return Strings::format(t.s("menu.agentIdle"), {name});
    std::string command = withoutLineFeeds(*agent.lastCommand);
    if (Unicode::characterCount(command) > kCommandShownWhole)
        command = Unicode::characterPrefix(command, kCommandShownWhole - 1) + "…";
    const double now = std::chrono::duration<double>(clock_().time_since_epoch()).count();
    const double elapsed = now - *agent.lastCommandAt;
    // "just now" is not an amount of time, so it gets a line of its own rather than "… ago".
    if (!(elapsed >= static_cast<double>(kJustNow)))
        return Strings::format(t.s("menu.agentLine.now"), {name, command});
    return Strings::format(t.s("menu.agentLine"), {name, command, relative(elapsed)});
}

QAction* StatusItemController::addCommand(const std::string& key, int keyCode, const Callback& callback) {
    QAction* action = menu_->addAction(menuText(strings().s(key)));
    action->setShortcut(QKeySequence(Qt::CTRL | keyCode));
    // The callback is read when chosen, so a later assignment still counts.
    QObject::connect(action, &QAction::triggered, menu_.get(), [&callback] {
        if (callback) callback();
    });
    return action;
}

void StatusItemController::addModeSubmenu() {
    // "deny" is only offered in the main window: from the tray it would lock the user out.
    constexpr std::array<std::pair<ApprovalMode, const char*>, 2> kModes{{
        {ApprovalMode::Ask, "menu.mode.ask"},
        {ApprovalMode::Auto, "menu.mode.auto"},
    }};
    modes_ = new QMenu(menuText(strings().s("menu.mode")), menu_.get());
    menu_->addMenu(modes_);
    QMenu* modes = modes_;
    for (const auto& [mode, key] : kModes) {
        QAction* item = modes->addAction(menuText(strings().s(key)));
        item->setData(QString::fromUtf8(approvalModeText(mode).data(), static_cast<qsizetype>(approvalModeText(mode).size())));
        item->setCheckable(true);
        item->setChecked(mode == model.mode);
        QObject::connect(item, &QAction::triggered, menu_.get(), [this, item] {
            const std::optional<ApprovalMode> picked = approvalModeFromText(item->data().toString().toStdString());
            if (picked && onSetMode) onSetMode(*picked);
        });
    }
}

void StatusItemController::menuNeedsUpdate() {
    menu_->clear();
    delete modes_;  // clear() takes the submenu's entry away but leaves the submenu itself
    menu_->addAction(menuText(statusLine()))->setEnabled(false);
    for (const AuthorizedAgent& agent : model.agents)
        menu_->addAction(menuText("   " + agentLine(agent)))->setEnabled(false);
    addCommand("menu.copyForAgent", Qt::Key_C, onCopyForAgent);
    menu_->addSeparator();
    addModeSubmenu();
    addCommand(model.paused ? "menu.resume" : "menu.pause", Qt::Key_P, onTogglePause);
    menu_->addSeparator();
    addCommand("menu.window", Qt::Key_O, onOpenWindow);
    addCommand("menu.openAudit", Qt::Key_L, onOpenAudit);
    addCommand("menu.settings", Qt::Key_Comma, onOpenSettings);
    menu_->addSeparator();
    addCommand("menu.quit", Qt::Key_Q, onQuit);
}

}  // namespace quillory
