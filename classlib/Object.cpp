/*
 * Lets a program find a class by name, create its objects and test its ancestry at run time.
 * Registration objects put class descriptions into a mutex-guarded map, FromName looks them up,
 * and Load uses that lookup to turn an archived name back into a class. Ancestry needs no
 * registry: it follows the base pointers held in the descriptions.
 */
#include "classlib/Object.h"

#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "classlib/Archive.h"
#include "classlib/Exceptions.h"

constinit const CRuntimeClass CObject::classCObject = {"CObject", sizeof(CObject), kNoSchema, nullptr, nullptr};

namespace {

// Function-local, so the first registering file creates it whatever the order of static
// initialisation; it is destroyed after the last registration object that used it.
struct ClassRegistry {
    std::mutex lock;
    // The transparent comparison lets FromName search with a string_view without building a
    // std::string.
    std::map<std::string, const CRuntimeClass*, std::less<>> classes;
};

ClassRegistry& Registry()
{
    static ClassRegistry registry;
    return registry;
}

}  // namespace

CClassInit::CClassInit(const CRuntimeClass* runtimeClass) : m_class(runtimeClass)
{
    ClassRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    // emplace leaves an existing entry alone, so a second class with the same name is not entered.
    registry.classes.emplace(runtimeClass->m_lpszClassName, runtimeClass);
}

CClassInit::~CClassInit()
{
    ClassRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    const auto it = registry.classes.find(m_class->m_lpszClassName);
    // The pointer comparison keeps a registration that lost a name clash from removing the
    // winner's entry.
    if (it != registry.classes.end() && it->second == m_class) registry.classes.erase(it);
}

CObject* CRuntimeClass::CreateObject() const
{
    if (m_pfnCreateObject == nullptr) return nullptr;
    try {
        return m_pfnCreateObject();
    } catch (const std::bad_alloc&) {
        AfxThrowMemoryException();
    }
}

BOOL CRuntimeClass::IsDerivedFrom(const CRuntimeClass* baseClass) const
{
    // Compares descriptions by address and starts with the class itself, so a class counts as
    // derived from itself. A null baseClass gives FALSE.
    for (const CRuntimeClass* c = this; c != nullptr; c = c->m_pBaseClass) {
        if (c == baseClass) return TRUE;
    }
    return FALSE;
}

const CRuntimeClass* CRuntimeClass::FromName(LPCSTR className)
{
    return className != nullptr ? FromName(std::string_view(className)) : nullptr;
}

const CRuntimeClass* CRuntimeClass::FromName(std::string_view className)
{
    ClassRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    const auto it = registry.classes.find(className);
    return it != registry.classes.end() ? it->second : nullptr;
}

void CRuntimeClass::Store(CArchive& ar) const
{
    const std::size_t length = std::strlen(m_lpszClassName);
    if (length > static_cast<std::size_t>(kMaxClassNameLength)) AfxThrowArchiveException(CArchiveException::badClass, ar.m_strFileName);
    // The cast to 16 bits drops the VERSIONABLE_SCHEMA bit: 0x80000002 is stored as 2.
    ar << static_cast<WORD>(m_wSchema) << static_cast<WORD>(length);
    ar.Write(m_lpszClassName, static_cast<UINT>(length));
}

const CRuntimeClass* CRuntimeClass::Load(CArchive& ar, UINT* schema)
{
    WORD storedSchema = 0;
    WORD length = 0;
    ar >> storedSchema >> length;
    // Must precede the read, since the length comes from the archive and `name` holds exactly
    // kMaxClassNameLength characters.
    if (length == 0 || length > kMaxClassNameLength) AfxThrowArchiveException(CArchiveException::badClass, ar.m_strFileName);
    char name[kMaxClassNameLength];
    if (ar.Read(name, length) != length) AfxThrowArchiveException(CArchiveException::endOfFile, ar.m_strFileName);
    for (WORD i = 0; i < length; ++i) {
        // Bytes of 0x80 and above fail whether char is signed (negative, below 0x20) or unsigned
        // (above 0x7E).
        if (name[i] < 0x20 || name[i] > 0x7E) AfxThrowArchiveException(CArchiveException::badClass, ar.m_strFileName);
    }
    // The name has no terminating zero, so its length has to travel with it.
    const CRuntimeClass* runtimeClass = FromName(std::string_view(name, length));
    if (runtimeClass == nullptr || !runtimeClass->IsSerializable() || runtimeClass->m_pfnCreateObject == nullptr) {
        AfxThrowArchiveException(CArchiveException::badClass, ar.m_strFileName);
    }
    *schema = storedSchema;
    return runtimeClass;
}

const CRuntimeClass* CObject::GetRuntimeClass() const { return &classCObject; }

void CObject::Serialize(CArchive&) {}

BOOL CObject::IsKindOf(const CRuntimeClass* runtimeClass) const { return GetRuntimeClass()->IsDerivedFrom(runtimeClass); }
