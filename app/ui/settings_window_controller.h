#pragma once
// The settings window: the relay address, this computer's name, the paired agents (each can be
// revoked), the allow and deny lists, whether reads need approval, and the interface language.
// Save hands a new Settings record to the owner, unless the relay address gives no endpoint or
// the name is empty: those are refused in the window. A revocation is only reported. Needs a
// QApplication; main thread only.

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/storage/settings_store.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QVBoxLayout;
class QWidget;

namespace quillory {

class SettingsWindowController {
public:
    static constexpr std::array<std::string_view, 5> kLanguageCodes{"auto", "zh", "en", "ja", "ko"};
    static constexpr int kWidth = 520;
    static constexpr int kMargin = 24;                      // on either side
    static constexpr int kRowWidth = kWidth - 2 * kMargin;  // fields, rows and hints

    // Why a relay address cannot be saved (a strings key); none when it can. Expects the
    // address already trimmed and defaulted.
    static std::optional<std::string_view> relayProblem(const std::string& relay);

    // currentSettings reads the stored settings, which a save starts from.
    explicit SettingsWindowController(std::function<Settings()> currentSettings);
    ~SettingsWindowController();
    SettingsWindowController(const SettingsWindowController&) = delete;
    SettingsWindowController& operator=(const SettingsWindowController&) = delete;

    std::function<void(const Settings&)> onSave;
    std::function<void(const std::string& agentId)> onRevoke;

    // load, then show the window in front.
    void present(const Settings& settings);
    void load(const Settings& settings);
    void save();

    // The lines of a text: split at line breaks, trimmed of spaces and tabs, empty ones dropped.
    static std::vector<std::string> lines(const std::string& text);

    QWidget* window() const { return window_.get(); }
    QLineEdit* relayField() const { return relay_; }
    QLineEdit* nameField() const { return name_; }
    QPlainTextEdit* allowText() const { return allow_; }
    QPlainTextEdit* denyText() const { return deny_; }
    QCheckBox* askForReads() const { return askForReads_; }
    QComboBox* languagePopup() const { return language_; }
    std::string savedText() const;
    // The agent rows' revoke buttons, in order.
    std::vector<QWidget*> revokeButtons() const;

private:
    void build();

    std::function<Settings()> currentSettings_;
    std::unique_ptr<QWidget> window_;
    QLineEdit* relay_ = nullptr;
    QLineEdit* name_ = nullptr;
    QVBoxLayout* agents_ = nullptr;
    QPlainTextEdit* allow_ = nullptr;
    QPlainTextEdit* deny_ = nullptr;
    QCheckBox* askForReads_ = nullptr;
    QComboBox* language_ = nullptr;
    QLabel* saved_ = nullptr;
};

}  // namespace quillory
