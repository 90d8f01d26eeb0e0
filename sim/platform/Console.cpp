// The console: ConIn hands out scripted keys (WaitForKey is signalled while keys are left),
// ConOut and StdErr capture the text drivers write. Either can be left out of the system table.
#include "sim/platform/PlatformImpl.h"
#include "support/uefi/Guids.h"

namespace sim {
namespace {

constexpr UINTN kColumns = 80, kRows = 25;

// Each service compares This with the live platform's own protocol, so a copied or wrong pointer
// gets EFI_INVALID_PARAMETER.
bool IsConIn(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This) { return This == &Live().conIn.protocol; }
bool IsConOut(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This) { return This == &Live().conOut.protocol; }

EFI_STATUS EFIAPI InReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This, BOOLEAN) {
  return IsConIn(This) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

// Takes keys in the order they were scripted, and never blocks: an empty queue answers
// EFI_NOT_READY.
EFI_STATUS EFIAPI InReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This, EFI_INPUT_KEY* Key) {
  SIM_GATE(ReadKeyStroke, true);
  if (!IsConIn(This) || Key == nullptr) return EFI_INVALID_PARAMETER;
  auto& p = Live();
  if (p.keys.empty()) return EFI_NOT_READY;
  *Key = p.keys.front();
  // The key is copied out before the erase, and the trace line below reads that copy because the
  // queue entry is gone.
  p.keys.erase(p.keys.begin());
  p.trace.Add("key", Key->UnicodeChar != 0 ? Utf8(std::u16string(1, Key->UnicodeChar))
                                           : "scan " + std::to_string(Key->ScanCode));
  return EFI_SUCCESS;
}

// Runs when a driver checks or waits on WaitForKey. It consumes nothing, so the event keeps being
// queued on later checks until ReadKeyStroke has emptied the key list.
void EFIAPI WaitForKeyNotify(EFI_EVENT Event, void*) {
  auto& p = Live();
  if (!p.keys.empty())
    if (EventRec* e = p.FindEvent(Event)) p.Queue(e);
}

EFI_STATUS EFIAPI OutReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, BOOLEAN) {
  return IsConOut(This) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

// Appends to one running capture and adds one trace entry per call, so text sent in pieces shows
// as several "console" entries but as one string in ConsoleOutput.
EFI_STATUS EFIAPI OutOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, const CHAR16* String) {
  SIM_GATE(OutputString, true);
  if (!IsConOut(This) || String == nullptr) return EFI_INVALID_PARAMETER;
  auto& p = Live();
  std::u16string text = ReadString16(String);
  p.output += text;
  p.trace.Add("console", Utf8(text));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OutTestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, const CHAR16* String) {
  return IsConOut(This) && String != nullptr ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI OutQueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN Mode, UINTN* Columns, UINTN* Rows) {
  if (!IsConOut(This) || Columns == nullptr || Rows == nullptr) return EFI_INVALID_PARAMETER;
  // Mode 0, 80 by 25, is the one mode offered, which matches the MaxMode of 1 set in InitConsole.
  if (Mode != 0) return EFI_UNSUPPORTED;
  *Columns = kColumns;
  *Rows = kRows;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OutSetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN Mode) {
  if (!IsConOut(This)) return EFI_INVALID_PARAMETER;
  return Mode == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI OutSetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN Attribute) {
  if (!IsConOut(This)) return EFI_INVALID_PARAMETER;
  // UEFI text attributes use bits 0-3 for the foreground and 4-6 for the background, so 0x7F is
  // the largest valid value; 0x1F, white on blue, passes.
  if (Attribute > 0x7F) return EFI_UNSUPPORTED;
  Live().conOut.mode.Attribute = static_cast<INT32>(Attribute);
  return EFI_SUCCESS;
}

// Only the cursor goes back to the origin; the captured output is kept, so a test still sees text
// written before the clear.
EFI_STATUS EFIAPI OutClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This) {
  if (!IsConOut(This)) return EFI_INVALID_PARAMETER;
  auto& m = Live().conOut.mode;
  m.CursorColumn = 0;
  m.CursorRow = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OutSetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN Column, UINTN Row) {
  if (!IsConOut(This)) return EFI_INVALID_PARAMETER;
  // Positions count from zero, so column 79 and row 24 are the last ones accepted.
  if (Column >= kColumns || Row >= kRows) return EFI_UNSUPPORTED;
  auto& m = Live().conOut.mode;
  m.CursorColumn = static_cast<INT32>(Column);
  m.CursorRow = static_cast<INT32>(Row);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OutEnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, BOOLEAN Visible) {
  if (!IsConOut(This)) return EFI_INVALID_PARAMETER;
  Live().conOut.mode.CursorVisible = Visible;
  return EFI_SUCCESS;
}

}  // namespace

// Fills in the protocols, installs each on a handle and publishes them in the system table. A
// console switched off in the options leaves its table fields untouched here.
void Platform::Impl::InitConsole() {
  if (options.conIn) {
    conIn.protocol.Reset = InReset;
    conIn.protocol.ReadKeyStroke = InReadKeyStroke;
    // EVT_NOTIFY_WAIT makes the notify function run when the event is checked or waited on, which
    // is where the key queue is looked at.
    CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, WaitForKeyNotify, nullptr, nullptr, &conIn.protocol.WaitForKey, true);
    EFI_HANDLE h = nullptr;
    InstallProtocol(&h, &EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, &conIn.protocol);
    st.ConsoleInHandle = h;
    st.ConIn = &conIn.protocol;
  }
  if (options.conOut) {
    // In field order: one mode, mode 0 current, light grey on black, cursor at 0,0 and visible.
    conOut.mode = {1, 0, 0x07, 0, 0, TRUE};
    conOut.protocol = {OutReset,        OutOutputString,      OutTestString,  OutQueryMode, OutSetMode,
                       OutSetAttribute, OutClearScreen,       OutSetCursorPosition, OutEnableCursor, &conOut.mode};
    EFI_HANDLE h = nullptr;
    InstallProtocol(&h, &EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, &conOut.protocol);
    st.ConsoleOutHandle = h;
    st.ConOut = &conOut.protocol;
    // StdErr shares ConOut's handle and protocol, so both pass IsConOut and their text lands in
    // the same capture, in call order.
    st.StandardErrorHandle = h;
    st.StdErr = &conOut.protocol;
  }
  // The table header's CRC covers the fields set above, so this has to come after the last of
  // them.
  UpdateSystemTableCrc();
}

// Makes one key per UTF-16 unit with scan code 0. Keys are added behind those still pending; for
// keys without a character, such as arrows, use the overload below.
void Platform::ScriptKeys(std::u16string_view text) {
  for (char16_t c : text) impl_->keys.push_back({0, c});
}

void Platform::ScriptKeys(const std::vector<EFI_INPUT_KEY>& keys) {
  for (const auto& k : keys) impl_->keys.push_back(k);
}

std::u16string Platform::ConsoleOutput() const { return impl_->output; }
std::string Platform::ConsoleText() const { return Utf8(impl_->output); }
size_t Platform::PendingKeys() const { return impl_->keys.size(); }

}  // namespace sim
