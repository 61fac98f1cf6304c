/*
 * Wraps an auto-reset Win32 event: one set releases one wait, even when the set comes before the
 * wait.
 */
#include "hidfuture.h"

namespace hidutil {

event::event() : h(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

event::~event() {
  if (h) {
    SetEvent(h);
    CloseHandle(h);
  }
}

void event::set() { SetEvent(h); }

void event::wait() { WaitForSingleObject(h, INFINITE); }

DWORD event::waitFor(DWORD milliseconds) { return WaitForSingleObject(h, milliseconds); }

} // namespace hidutil
