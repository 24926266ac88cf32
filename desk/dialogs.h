// The client's dialogs: error boxes, the about box, the information dialog and the drive
// dialog. Layouts and texts come from the language module.
#pragma once

#include <QString>
#include <QStringList>

class QWidget;

namespace searchservice {
class client;
}

namespace dialogs {

// An error box captioned with string 130, modal to parent.
void error(QWidget* parent, const QString& text);

// The box that names the folders a recovery skipped (string 146 with their number; the paths,
// shown escaped, one a line, as its details).
void skipped(QWidget* parent, const QStringList& paths);

// The about box (template 114): control 1026's text takes the version as its argument; the
// program's picture is drawn at (10, 10). A picture that cannot be loaded is left out.
void about(QWidget* parent);

// The information dialog (template 125).
void information(QWidget* parent);

// The drive dialog (template 124): the drives the service has (kind 8), each as "C:\"; picking
// one ticks the box when the service can read that drive as NTFS.
void drives(QWidget* parent, searchservice::client& client);

}  // namespace dialogs
