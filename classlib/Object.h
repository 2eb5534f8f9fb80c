// The framework's root object and its run-time classes. Every framework object derives from CObject;
// a class made serialisable with DECLARE_SERIAL/IMPLEMENT_SERIAL can be written to an archive and
// recreated from one by its class name.
//
//   class CRecord : public CObject {
//       DECLARE_SERIAL(CRecord)
//   public:
//       void Serialize(CArchive& ar) override;
//   };
//   IMPLEMENT_SERIAL(CRecord, CObject, VERSIONABLE_SCHEMA | 2)   // in one .cpp, after classlib/Archive.h
//
// The DECLARE_ macros leave the class body in `public:`.
//
// A serialisable class enters the process-wide class registry during static initialisation of the
// file that holds its IMPLEMENT_SERIAL. That file sits in a static library, so the linker keeps it only
// when the program refers to something in it; a class that a program only ever reads from archives
// must be referred to somewhere (RUNTIME_CLASS in the reader is enough).
#pragma once

#include <string_view>

#include "platform/WinTypes.h"

class CArchive;
class CObject;

// The schema of a class that cannot be serialised (DECLARE_DYNAMIC/DECLARE_DYNCREATE).
constexpr UINT kNoSchema = 0xFFFF;
// Marks a schema under which any stored schema number is accepted and handed to Serialize.
constexpr UINT VERSIONABLE_SCHEMA = 0x80000000u;

// One class's run-time description. The objects are constant-initialised (no constructor runs), so
// they are usable from any static initialiser, whatever the order of files.
struct CRuntimeClass {
    LPCSTR m_lpszClassName;
    int m_nObjectSize;
    // The schema number (16 bits in the archive), optionally with VERSIONABLE_SCHEMA; kNoSchema when
    // the class is not serialisable.
    UINT m_wSchema;
    CObject* (*m_pfnCreateObject)();
    const CRuntimeClass* m_pBaseClass;

    // A new object of the class, owned by the caller; null when the class cannot be created.
    // An allocation failure throws CMemoryException.
    CObject* CreateObject() const;
    BOOL IsDerivedFrom(const CRuntimeClass* baseClass) const;
    BOOL IsSerializable() const { return m_wSchema != kNoSchema; }

    // The registered serialisable class of this exact (case-sensitive) name, or null.
    static const CRuntimeClass* FromName(LPCSTR className);
    static const CRuntimeClass* FromName(std::string_view className);

    // The class record of the archive: 16-bit schema, 16-bit name length, the ASCII name.
    void Store(CArchive& ar) const;
    // Reads a class record and returns its registered class with the stored schema in `schema`.
    // A name that is too long, not printable or not registered throws CArchiveException(badClass);
    // a short record throws endOfFile.
    static const CRuntimeClass* Load(CArchive& ar, UINT* schema);
};

// Longest class name an archive may name (names are C++ identifiers; a longer one is bad input).
constexpr int kMaxClassNameLength = 64;

// Enters a class in the registry for the lifetime of this object (IMPLEMENT_SERIAL makes a static one).
// The first class registered under a name keeps it.
class CClassInit {
public:
    explicit CClassInit(const CRuntimeClass* runtimeClass);
    ~CClassInit();
    CClassInit(const CClassInit&) = delete;
    CClassInit& operator=(const CClassInit&) = delete;

private:
    const CRuntimeClass* m_class;
};

class CObject {
public:
    CObject() = default;
    CObject(const CObject&) = default;
    CObject& operator=(const CObject&) = default;
    virtual ~CObject() = default;

    virtual const CRuntimeClass* GetRuntimeClass() const;
    // Writes the object's data when the archive stores, reads it when it loads. CObject has none.
    virtual void Serialize(CArchive& ar);

    BOOL IsKindOf(const CRuntimeClass* runtimeClass) const;
    BOOL IsSerializable() const { return GetRuntimeClass()->IsSerializable(); }

    static const CRuntimeClass classCObject;
    static constexpr const CRuntimeClass* GetThisClass() { return &classCObject; }
};

#define RUNTIME_CLASS(class_name) (class_name::GetThisClass())

#define DECLARE_DYNAMIC(class_name)                                  \
public:                                                              \
    static const CRuntimeClass class##class_name;                    \
    static constexpr const CRuntimeClass* GetThisClass() { return &class##class_name; } \
    const CRuntimeClass* GetRuntimeClass() const override { return &class##class_name; }

#define DECLARE_DYNCREATE(class_name) \
    DECLARE_DYNAMIC(class_name)       \
    static CObject* CreateObject();

// The reading operator gives the caller a new object it owns, or the same pointer again for an
// object the archive already produced (a back-reference); CArchive::ReadOwnedObject refuses those.
#define DECLARE_SERIAL(class_name)  \
    DECLARE_DYNCREATE(class_name)   \
    friend CArchive& operator>>(CArchive& ar, class_name*& object);

#define ORV_IMPLEMENT_RUNTIMECLASS(class_name, base_class_name, schema, create)                    \
    constinit const CRuntimeClass class_name::class##class_name = {#class_name, sizeof(class_name), \
                                                                   (schema), (create),              \
                                                                   &base_class_name::class##base_class_name};

#define IMPLEMENT_DYNAMIC(class_name, base_class_name) \
    ORV_IMPLEMENT_RUNTIMECLASS(class_name, base_class_name, kNoSchema, nullptr)

#define IMPLEMENT_DYNCREATE(class_name, base_class_name)                          \
    CObject* class_name::CreateObject() { return new class_name; }               \
    ORV_IMPLEMENT_RUNTIMECLASS(class_name, base_class_name, kNoSchema, &class_name::CreateObject)

#define IMPLEMENT_SERIAL(class_name, base_class_name, schema)                                      \
    CObject* class_name::CreateObject() { return new class_name; }                                \
    ORV_IMPLEMENT_RUNTIMECLASS(class_name, base_class_name, (schema), &class_name::CreateObject)  \
    static const CClassInit orvClassInit_##class_name(RUNTIME_CLASS(class_name));                 \
    CArchive& operator>>(CArchive& ar, class_name*& object)                                       \
    {                                                                                             \
        ar.ReadTypedObject(object);                                                               \
        return ar;                                                                                \
    }
