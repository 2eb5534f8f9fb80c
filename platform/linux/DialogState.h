// The dialog manager's own records of dialogs and controls, beside the window table: what a control
// holds beyond its text (check state, text limit), where it sits, and which dialog it belongs to. The
// lock guards only these records; no window procedure is called while it is held.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Dialog.h"

namespace platform::dialogs {

struct ControlRecord {
    HWND hwnd = nullptr;
    HWND dialog = nullptr;
    int id = 0;
    std::u16string className;
    bool checked = false;
    UINT limit = 30000;
    std::vector<std::u16string> items;  // combo box, tab control
    std::vector<LPARAM> itemData;       // beside items
    int selection = -1;
    std::vector<ListColumn> columns;    // list view
    std::vector<ListRow> rows;
    DWORD extendedStyle = 0;
    int selectionMark = -1;
    COLORREF background = 0xFFFFFFFF;  // a list view's, CLR_NONE: the usual
    short x = 0, y = 0, cx = 0, cy = 0;  // dialog units, in the dialog
};

struct DialogRecord {
    HWND hwnd = nullptr;
    HWND parent = nullptr;  // a child dialog (a property page) is drawn inside its parent
    DLGPROC proc = nullptr;
    HWND owner = nullptr;
    bool topmost = false;
    bool ended = false;
    INT_PTR result = 0;
    HWND focus = nullptr;
    short x = 0, y = 0, cx = 0, cy = 0;  // dialog units; the place on the screen
    std::vector<HWND> controls;          // template order
};

struct DialogTable {
    std::mutex lock;
    std::map<HWND, std::shared_ptr<DialogRecord>> dialogs;
    std::map<HWND, std::shared_ptr<ControlRecord>> controls;
};

DialogTable& TheDialogTable();
std::shared_ptr<DialogRecord> FindDialog(HWND dialog);
std::shared_ptr<ControlRecord> FindControl(HWND control);
// The controls of a control's dialog, in template order.
std::vector<std::shared_ptr<ControlRecord>> SiblingsOf(HWND control);
// The top-level dialog a dialog, a child dialog or a control belongs to, or null.
HWND TopDialogOf(HWND hwnd);

// The control window procedures; the classes are registered once, before the first dialog.
void RegisterControlClasses();
void RegisterCommonControlClasses();

// Pixels of dialog units (a dialog font of 6 x 13 pixels per 4 x 8 units).
inline LONG PixelsX(short units) { return units * 3 / 2; }
inline LONG PixelsY(short units) { return units * 13 / 8; }

}  // namespace platform::dialogs
