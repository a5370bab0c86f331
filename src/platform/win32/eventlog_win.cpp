// The event log through wevtapi.dll, whose EvtQuery, EvtNext, EvtRender and
// EvtClose are bound by name on first use (the executable does not import
// the DLL). A missing DLL or function is 127 at the first call that needs it.
//
// Some implementations fail a query without setting a last error (EvtQuery
// answering NULL with code 0): lastError() turns that into a failure of its
// own, so a failed call never reads as success.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/eventlog.h"
#include "platform/system_error.h"
#include "platform/win32/win_util.h"

namespace platform {

namespace {

using EvtHandle = HANDLE;
using EvtQueryFn = EvtHandle(WINAPI*)(EvtHandle session, LPCWSTR path, LPCWSTR query, DWORD flags);
using EvtNextFn = BOOL(WINAPI*)(EvtHandle resultSet, DWORD eventsSize, EvtHandle* events,
                                DWORD timeout, DWORD flags, DWORD* returned);
using EvtRenderFn = BOOL(WINAPI*)(EvtHandle context, EvtHandle fragment, DWORD flags,
                                  DWORD bufferSize, PVOID buffer, DWORD* bufferUsed,
                                  DWORD* propertyCount);
using EvtCloseFn = BOOL(WINAPI*)(EvtHandle object);

// Used as the flags of both EvtRender calls, so the size query and the rendering ask for the same
// XML.
constexpr DWORD kEvtRenderEventXml = 1;

struct Wevtapi {
  EvtQueryFn query = nullptr;
  EvtNextFn next = nullptr;
  EvtRenderFn render = nullptr;
  EvtCloseFn close = nullptr;
};

// The four functions are bound together once, on first use. Any of them may stay null, and each
// caller checks the one it needs.
const Wevtapi& wevtapi() {
  static const Wevtapi api{
      win::boundSystemFunction<EvtQueryFn>(L"wevtapi.dll", "EvtQuery"),
      win::boundSystemFunction<EvtNextFn>(L"wevtapi.dll", "EvtNext"),
      win::boundSystemFunction<EvtRenderFn>(L"wevtapi.dll", "EvtRender"),
      win::boundSystemFunction<EvtCloseFn>(L"wevtapi.dll", "EvtClose"),
  };
  return api;
}

// A handle is only ever made by a bound EvtQuery or EvtNext, so EvtClose
// is bound whenever one exists.
struct EvtHandleTraits {
  using Value = EvtHandle;
  // A null handle means no handle; close() skips the call when EvtClose is not bound.
  static Value empty() noexcept { return nullptr; }
  static bool valid(Value h) noexcept { return h != nullptr; }
  static void close(Value h) noexcept {
    if (wevtapi().close != nullptr) wevtapi().close(h);
  }
};
using UniqueEvt = win::Unique<EvtHandleTraits>;

}  // namespace

// ---- One event --------------------------------------------------------------

struct EventRecord::Impl {
  UniqueEvt handle;
};

EventRecord::EventRecord() = default;
EventRecord::~EventRecord() = default;
EventRecord::EventRecord(EventRecord&&) noexcept = default;
EventRecord& EventRecord::operator=(EventRecord&&) noexcept = default;
EventRecord::EventRecord(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// A default-made, moved-from or closed record has no Impl and is invalid.
bool EventRecord::valid() const { return impl_ != nullptr && impl_->handle.valid(); }
// Dropping the Impl closes the event handle through UniqueEvt.
void EventRecord::close() { impl_.reset(); }

// Calls EvtRender with no buffer, expecting a failure with ERROR_INSUFFICIENT_BUFFER and `used`
// set to the bytes needed. A success is reported as an error, and any other failure is passed on
// as the last error. The size is in bytes, while renderXml takes wide-character units.
base::Result<uint32_t> EventRecord::xmlSize() const {
  if (!valid()) return systemError(kErrorInvalidHandle);
  if (wevtapi().render == nullptr) return systemError(ERROR_PROC_NOT_FOUND);
  DWORD used = 0, properties = 0;
  if (wevtapi().render(nullptr, impl_->handle.get(), kEvtRenderEventXml, 0, nullptr, &used,
                       &properties))
    return base::Error::New("the event log rendered an event into no buffer");
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return win::lastError();
  return static_cast<uint32_t>(used);
}

base::Result<std::u16string> EventRecord::renderXml(std::size_t units) const {
  if (!valid()) return systemError(kErrorInvalidHandle);
  if (wevtapi().render == nullptr) return systemError(ERROR_PROC_NOT_FOUND);
  // Keeps units times the character size within a DWORD.
  if (units > MAXDWORD / sizeof(wchar_t)) return systemError(kErrorInvalidParameter);
  std::wstring buffer(units, L'\0');
  DWORD used = 0, properties = 0;
  if (!wevtapi().render(nullptr, impl_->handle.get(), kEvtRenderEventXml,
                        static_cast<DWORD>(units * sizeof(wchar_t)), buffer.data(), &used,
                        &properties))
    return win::lastError();
  // `used` is in bytes, so it is turned into units and capped at the buffer, and then trailing
  // NULs are dropped. For example, 42 bytes gives 21 units, and 20 once the terminator is dropped.
  std::size_t length = std::min<std::size_t>(used / sizeof(wchar_t), units);
  while (length > 0 && buffer[length - 1] == L'\0') --length;
  std::u16string text(length, u'\0');
  // The byte copy from wchar_t to char16_t relies on both being 2 bytes on Windows.
  std::memcpy(text.data(), buffer.data(), length * sizeof(char16_t));
  return text;
}

// ---- The result set ------------------------------------------------------------

struct EventQuery::Impl {
  UniqueEvt handle;
};

EventQuery::EventQuery() = default;
EventQuery::~EventQuery() = default;
EventQuery::EventQuery(EventQuery&&) noexcept = default;
EventQuery& EventQuery::operator=(EventQuery&&) noexcept = default;
EventQuery::EventQuery(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

void EventQuery::close() { impl_.reset(); }

// Fetches at most one event per call.
base::Result<EventBatch> EventQuery::next(std::chrono::milliseconds timeout) {
  if (impl_ == nullptr || !impl_->handle.valid()) return systemError(kErrorInvalidHandle);
  if (wevtapi().next == nullptr) return systemError(ERROR_PROC_NOT_FOUND);
  EvtHandle event = nullptr;
  DWORD returned = 0;
  // A non-positive timeout means no wait, and one at or above INFINITE is capped at INFINITE-1, so
  // it never becomes an unbounded wait. 1500 ms stays 1500.
  const DWORD wait = timeout.count() <= 0          ? 0
                     : timeout.count() >= INFINITE ? INFINITE - 1
                                                   : static_cast<DWORD>(timeout.count());
  // On failure no batch is returned, only the last error.
  if (!wevtapi().next(impl_->handle.get(), 1, &event, wait, 0, &returned)) return win::lastError();
  EventBatch batch;
  batch.returned = returned;
  // The returned count is kept even when no handle comes back. A non-null handle becomes an
  // EventRecord, which owns it from then on and closes it.
  if (returned >= 1 && event != nullptr)
    batch.event =
        EventRecord(std::make_unique<EventRecord::Impl>(EventRecord::Impl{UniqueEvt(event)}));
  return batch;
}

base::Result<EventQuery> queryEvents(const std::string& path, const std::string& query,
                                     uint32_t flags) {
  // EvtClose is required as well, so every handle made from the result set can be closed.
  if (wevtapi().query == nullptr || wevtapi().close == nullptr)
    return systemError(ERROR_PROC_NOT_FOUND);
  ::SetLastError(0);
  // The last error is cleared first, so a failed query that sets no code cannot report a stale
  // code from an earlier call.
  EvtHandle h = wevtapi().query(nullptr, win::wide(path).c_str(), win::wide(query).c_str(), flags);
  if (h == nullptr) return win::lastError();
  // The result-set handle is owned by the EventQuery and closed with it.
  return EventQuery(std::make_unique<EventQuery::Impl>(EventQuery::Impl{UniqueEvt(h)}));
}

}  // namespace platform
