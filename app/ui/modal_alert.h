#pragma once
// A modal alert: a message, an informative text and buttons, shown until the user picks one.
// The application takes its alerts through an AlertPresenter so tests can answer them.

#include <functional>
#include <string>
#include <vector>

namespace quillory {

struct ModalAlert {
    std::string message;
    std::string informative;
    std::vector<std::string> buttons;  // the first is the default; none gives one "OK"
    bool operator==(const ModalAlert&) const = default;
};

// Shows the alert and returns the index of the button chosen (0 when there were none).
using AlertPresenter = std::function<int(const ModalAlert&)>;

// The desktop's own message box. Needs a QApplication; main thread only.
int presentModalAlert(const ModalAlert& alert);

}  // namespace quillory
