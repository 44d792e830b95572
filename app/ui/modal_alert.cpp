#include "app/ui/modal_alert.h"

#include <QMessageBox>
#include <QPushButton>

#include "app/text/strings.h"

namespace quillory {

int presentModalAlert(const ModalAlert& alert) {
    QMessageBox box;
    box.setWindowTitle(Strings::shared().q("app.name"));
    box.setText(QString::fromStdString(alert.message));
    box.setInformativeText(QString::fromStdString(alert.informative));
    std::vector<QAbstractButton*> buttons;
    for (const std::string& title : alert.buttons)
        buttons.push_back(box.addButton(QString::fromStdString(title), QMessageBox::AcceptRole));
    if (buttons.empty()) box.addButton(QMessageBox::Ok);
    if (!buttons.empty()) box.setDefaultButton(static_cast<QPushButton*>(buttons.front()));
    box.exec();
    for (std::size_t i = 0; i < buttons.size(); ++i)
        if (box.clickedButton() == buttons[i]) return static_cast<int>(i);
    return 0;
}

}  // namespace quillory
