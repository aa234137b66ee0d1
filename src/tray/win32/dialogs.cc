/*
 * Builds two modal dialogs as in-memory templates and runs them. Each public function fills a
 * Template, then blocks in DialogBoxIndirectParamW while a dialog procedure handles the messages.
 * The last argument of that call reaches the procedure as lp of WM_INITDIALOG: a NameAsk to fill
 * in for one dialog, the text to display for the other. Both point at data the caller keeps alive
 * until the dialog closes.
 */
#include "tray/win32/win.h"
// (win.h first: it sets what the system headers read.)
#include "tray/win32/dialogs.h"

#include <vector>

#include "tray/pairing.h"

namespace qn::tray {
namespace {

// Predefined window-class ordinals; item() writes 0xFFFF before one to mark it as an ordinal and
// not a class name.
constexpr WORD kButton = 0x0080;
constexpr WORD kEdit = 0x0081;
constexpr WORD kStatic = 0x0082;
constexpr WORD kNameEdit = 100;
constexpr WORD kTextEdit = 101;
constexpr WORD kCopy = 102;

// A DLGTEMPLATE and its items, laid out as the dialog manager reads them from a resource.
class Template {
 public:
  Template(const wchar_t* title, short cx, short cy) {
    const DWORD style = DS_SETFONT | DS_MODALFRAME | DS_CENTER | WS_POPUP | WS_CAPTION | WS_SYSMENU;
    dword(style);
    dword(0);
    // The item count starts at 0 and item() raises it. Its place is kept as an index (4, after two
    // DWORDs) because push_back may move the words.
    count_at_ = words_.size();
    words_.push_back(0);
    for (short v : {short(0), short(0), cx, cy}) words_.push_back(static_cast<WORD>(v));
    words_.push_back(0);  // no menu
    words_.push_back(0);  // the standard class
    text(title);
    // DS_SETFONT makes the dialog manager read a point size and a typeface name here, so the style
    // and these two entries must change together.
    words_.push_back(9);
    text(L"Segoe UI");
  }
  void item(WORD id, WORD atom, const wchar_t* title, DWORD style, short x, short y, short cx,
            short cy) {
    // In ask_phone_name the first item starts at word 34 and ends after 91 words, so one filler
    // word puts the second at 92.
    if (words_.size() % 2) words_.push_back(0);  // each item starts on a DWORD
    dword(style | WS_CHILD | WS_VISIBLE);
    dword(0);
    for (short v : {x, y, cx, cy}) words_.push_back(static_cast<WORD>(v));
    words_.push_back(id);
    words_.push_back(0xFFFF);
    words_.push_back(atom);
    text(title);
    words_.push_back(0);  // no creation data
    ++words_[count_at_];
  }
  LPCDLGTEMPLATEW get() const { return reinterpret_cast<LPCDLGTEMPLATEW>(words_.data()); }

 private:
  void dword(DWORD v) {
    words_.push_back(LOWORD(v));
    words_.push_back(HIWORD(v));
  }
  void text(const wchar_t* s) {
    for (; *s; ++s) words_.push_back(static_cast<WORD>(*s));
    words_.push_back(0);
  }
  // The dialog manager wants the template DWORD-aligned: a vector of WORDs from new is.
  std::vector<WORD> words_;
  std::size_t count_at_ = 0;
};

struct NameAsk {
  std::string name;
};

INT_PTR CALLBACK name_proc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_INITDIALOG:
      // Kept in the window's own slot, since later messages no longer carry the pointer.
      SetWindowLongPtrW(dlg, DWLP_USER, lp);
      SendDlgItemMessageW(dlg, kNameEdit, EM_LIMITTEXT, 63, 0);
      SetFocus(GetDlgItem(dlg, kNameEdit));
      // FALSE keeps the focus just set; TRUE would let the dialog manager choose the control.
      return FALSE;
    case WM_COMMAND:
      if (LOWORD(wp) == IDOK) {
        wchar_t buf[128] = {};
        GetDlgItemTextW(dlg, kNameEdit, buf, 128);
        const std::string name = utf8(buf);
        if (!pair_name_ok(name)) {
          MessageBoxW(dlg,
                      L"A phone's name is 1 to 63 of the letters A-Z and a-z, the digits 0-9, "
                      L"_ and -, and not a name Windows keeps for a device (CON, NUL, COM1, ...).",
                      L"Pair a phone", MB_ICONWARNING | MB_OK);
          SetFocus(GetDlgItem(dlg, kNameEdit));
          // Without EndDialog the dialog stays open with the typed text, so the user can correct
          // it.
          return TRUE;
        }
        reinterpret_cast<NameAsk*>(GetWindowLongPtrW(dlg, DWLP_USER))->name = name;
        EndDialog(dlg, IDOK);
        return TRUE;
      }
      if (LOWORD(wp) == IDCANCEL) {
        EndDialog(dlg, IDCANCEL);
        return TRUE;
      }
      break;
    default: break;
  }
  return FALSE;
}

INT_PTR CALLBACK text_proc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_INITDIALOG:
      SetDlgItemTextW(dlg, kTextEdit, reinterpret_cast<const wchar_t*>(lp));
      return TRUE;
    case WM_COMMAND:
      if (LOWORD(wp) == kCopy) {
        HWND edit = GetDlgItem(dlg, kTextEdit);
        // WM_COPY takes only the selection, so everything is selected first.
        SendMessageW(edit, EM_SETSEL, 0, -1);
        SendMessageW(edit, WM_COPY, 0, 0);
        return TRUE;
      }
      // Esc and the title bar's close button arrive as IDCANCEL, though this dialog has no such
      // button.
      if (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL) {
        EndDialog(dlg, IDOK);
        return TRUE;
      }
      break;
    default: break;
  }
  return FALSE;
}

}  // namespace

std::optional<std::string> ask_phone_name(HWND owner) {
  Template t(L"Pair a phone", 220, 74);
  // This label is never looked up, so it needs no id of its own. Items are added in tab order.
  t.item(0xFFFF, kStatic, L"The phone's name (letters, digits, _ and -):", SS_LEFT, 8, 8, 204, 10);
  t.item(kNameEdit, kEdit, L"", ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 8, 22, 204, 14);
  t.item(IDOK, kButton, L"Pair", BS_DEFPUSHBUTTON | WS_TABSTOP, 108, 50, 50, 14);
  t.item(IDCANCEL, kButton, L"Cancel", BS_PUSHBUTTON | WS_TABSTOP, 162, 50, 50, 14);
  NameAsk ask;
  const INT_PTR r = DialogBoxIndirectParamW(GetModuleHandleW(nullptr), t.get(), owner, name_proc,
                                            reinterpret_cast<LPARAM>(&ask));
  // A dialog that could not be created returns 0 or -1, which also counts as cancelled.
  if (r != IDOK) return std::nullopt;
  return ask.name;
}

void show_copyable(HWND owner, const std::wstring& title, const std::wstring& text) {
  Template t(title.c_str(), 280, 150);
  t.item(kTextEdit, kEdit, L"",
         ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL | WS_BORDER | WS_TABSTOP, 8, 8,
         264, 116);
  t.item(kCopy, kButton, L"Copy", BS_PUSHBUTTON | WS_TABSTOP, 168, 130, 50, 14);
  t.item(IDOK, kButton, L"Close", BS_DEFPUSHBUTTON | WS_TABSTOP, 222, 130, 50, 14);
  DialogBoxIndirectParamW(GetModuleHandleW(nullptr), t.get(), owner, text_proc,
                          reinterpret_cast<LPARAM>(text.c_str()));
}

}  // namespace qn::tray
