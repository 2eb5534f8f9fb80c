// The interfaces through which the printer subsystem's background parts report upward, one level at a
// time: cache workers to the cache controller to the printer list; observer workers to the observer
// controller to the printer observer to the printer list; the registry watchers to the printer list
// or the printer observer. No window messages are used inside these chains.
//
// Every call arrives on a thread of the reporting component, never on the service thread, and reports
// of different components may overlap: an implementer takes its own lock in each handler. The printer
// list starts and stops the reporting components while it holds its lock, so a reporter never holds
// its own lock while it calls a listener.
//
// The interfaces have no data and no virtual destructor: an implementer is never deleted through one.
#pragma once

#include "classlib/Collections.h"
#include "classlib/String.h"
#include "platform/WinTypes.h"

class CPrinterProperty;
class CCacheWorker;
class CPrinterObserverWorker;

// The print-server slot of an observer worker; it never reaches a listener.
constexpr DWORD QV_PRINT_SERVER_SLOT_ID = 0x80000000;

// No printer notification data came with a change report.
constexpr DWORD QV_ROOT_CAUSE_NONE = 0xFFFFFFFF;

// The short form of a printer: the observer's snapshot, a notification worker's printer slots and the
// list of deleted printers.
struct _tagShortPrinterInfo {
    DWORD dwPrinterId = 0;
    CString strPrinterName;
    CString strDriverName;
};

// Printers of the snapshot that the system no longer has, in snapshot order.
using CDeletedPrinterList = CList<_tagShortPrinterInfo, const _tagShortPrinterInfo&>;

// Printers that the system has and the snapshot lacks, in enumeration order: "name,driver" from an add
// pass, the bare name from a removal pass. Split at the first comma; no comma means no driver name.
using CAddedPrinterList = CStringList;

// Implemented by the printer list. Called on the finished worker's thread, after the controller has
// released its lock; never for a cancelled request. The blob belongs to the worker and is destroyed
// when the call returns.
class CCacheEventListener {
public:
    virtual void UpdateCacheEntry(DWORD printerId, const CString& printerName, const CPrinterProperty& properties) = 0;

protected:
    ~CCacheEventListener() = default;
};

// Implemented by the cache controller; each worker calls exactly one of these once, on its own
// thread, at the end of its work.
class CCacheWorkerEventListener {
public:
    virtual void CacheWorkerFinished(CCacheWorker* worker, DWORD printerId, const CString& printerName,
                                     const CPrinterProperty& properties) = 0;
    virtual void CacheWorkerFailed(CCacheWorker* worker, DWORD printerId) = 0;

protected:
    ~CCacheWorkerEventListener() = default;
};

class CPrinterChangeListener {
public:
    // Something about this printer changed. With a new name (never an empty text; null when the name
    // stayed), the printer was renamed from printerName to newName.
    virtual void PrinterChanged(DWORD printerId, LPCWSTR printerName, LPCWSTR newName, DWORD rootCause) = 0;
    // Whether the listener can take reports now.
    virtual BOOL IsReady() { return TRUE; }

protected:
    ~CPrinterChangeListener() = default;
};

// Implemented by the printer list. The lists may be empty: nothing to do.
class CPrinterObserverListener : public CPrinterChangeListener {
public:
    virtual void PrinterDeleted(const CDeletedPrinterList& deleted) = 0;
    virtual void PrinterAdded(const CAddedPrinterList& added) = 0;
    virtual void PrinterAddedAndDeleted(const CAddedPrinterList& added, const CDeletedPrinterList& deleted) = 0;

protected:
    ~CPrinterObserverListener() = default;
};

// A printer may have been added or removed; the listener finds out which.
class CPrinterAddRemoveListener {
public:
    virtual void PrinterAdded() = 0;
    virtual void PrinterRemoved() = 0;

protected:
    ~CPrinterAddRemoveListener() = default;
};

// Implemented by the printer observer and by the observer controller.
class CPrinterAllListener : public CPrinterChangeListener, public CPrinterAddRemoveListener {
protected:
    ~CPrinterAllListener() = default;
};

// Implemented by the observer controller: the worker has given up and is ending; forget it.
class CObserverWorkerFailureListener {
public:
    virtual void ObserverFailed(CPrinterObserverWorker* worker) = 0;

protected:
    ~CObserverWorkerFailureListener() = default;
};

// Implemented by the printer list: the user's default printer changed.
class CDefaultPrinterListener {
public:
    virtual void DefaultPrinterChanged(const CString& oldName, const CString& newName) = 0;

protected:
    ~CDefaultPrinterListener() = default;
};

// Implemented by the printer list: the per-user settings (DEVMODE) of this printer changed or
// appeared. A network printer connection is named \\server\printer.
class CPreferenceListener {
public:
    virtual void PrinterPreferenceChanged(const CString& printerName) = 0;

protected:
    ~CPreferenceListener() = default;
};
