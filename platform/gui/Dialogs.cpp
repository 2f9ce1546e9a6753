/*
 * Runs a save dialog through Qt, or hands the whole request to a process-wide hook when one is
 * set. The object's fields seed the dialog, and an accepted choice is written back to FileName.
 */
#include "platform/gui/Dialogs.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QStringList>

namespace {
TSaveDialogHook g_hook;

QString QtFilter(const std::string& filter) {
    QStringList parts = QString::fromStdString(filter).split('|');
    QStringList out;
    // Reads description and pattern in pairs; a last description without a pattern is dropped.
    // "Text|*.txt|All (*.*)|*.*" gives "Text (*.txt);;All (*.*)": a description that already has a
    // parenthesis is kept as it is, and its separate pattern is ignored.
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        QString desc = parts[i];
        out << (desc.contains('(') ? desc : desc + " (" + parts[i + 1] + ")");
    }
    return out.join(";;");
}
}  // namespace

void SetSaveDialogHook(TSaveDialogHook Hook) { g_hook = std::move(Hook); }

bool TSaveDialog::Execute() {
    if (g_hook) return g_hook(*this);
    QFileDialog dialog(nullptr, QString::fromStdString(Title));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // Choosing an existing file asks nothing, as the class library's default options have it.
    dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
    dialog.setNameFilter(QtFilter(Filter));
    dialog.setDefaultSuffix(QString::fromStdString(DefaultExt));
    QFileInfo start(QString::fromStdString(FileName));
    // A relative name sets no folder; just its file name part is preselected.
    if (start.isAbsolute()) dialog.setDirectory(start.absolutePath());
    dialog.selectFile(start.fileName());
    // Cancelling leaves FileName unchanged.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
    FileName = dialog.selectedFiles().first().toStdString();
    return true;
}
