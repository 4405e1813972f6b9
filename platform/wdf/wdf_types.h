// Framework handles, object attributes and typed contexts: the vocabulary
// every framework call uses. Handles are opaque values issued by the
// platform's object table; they are never pointers a driver may follow.
#pragma once

#include "platform/kernel/ntstatus.h"
#include "platform/kernel/unicode.h"

#include <cstddef>
#include <type_traits>

using WDFOBJECT = void*;
using WDFCONTEXT = void*;

// Each handle kind gets its own empty tag type, so a WDFDRIVER and a WDFDEVICE are distinct
// pointer types, and passing one where the other is expected fails to compile without a cast.
struct WDFDRIVER__ {};
using WDFDRIVER = WDFDRIVER__*;
struct WDFDEVICE__ {};
using WDFDEVICE = WDFDEVICE__*;
struct WDFCOLLECTION__ {};
using WDFCOLLECTION = WDFCOLLECTION__*;
struct WDFMEMORY__ {};
using WDFMEMORY = WDFMEMORY__*;
struct WDFSTRING__ {};
using WDFSTRING = WDFSTRING__*;
struct WDFKEY__ {};
using WDFKEY = WDFKEY__*;
struct WDFWAITLOCK__ {};
using WDFWAITLOCK = WDFWAITLOCK__*;
struct WDFSPINLOCK__ {};
using WDFSPINLOCK = WDFSPINLOCK__*;
struct WDFWMIPROVIDER__ {};
using WDFWMIPROVIDER = WDFWMIPROVIDER__*;
struct WDFWMIINSTANCE__ {};
using WDFWMIINSTANCE = WDFWMIINSTANCE__*;

// Typed as std::nullptr_t, so each constant converts to any handle or pointer parameter, e.g.
// WDF_NO_OBJECT_ATTRIBUTES where a PWDF_OBJECT_ATTRIBUTES is asked for.
inline constexpr std::nullptr_t WDF_NO_HANDLE = nullptr;
inline constexpr std::nullptr_t WDF_NO_OBJECT_ATTRIBUTES = nullptr;
inline constexpr std::nullptr_t WDF_NO_EVENT_CALLBACK = nullptr;

// Invalid is 0, so a zeroed WDF_OBJECT_ATTRIBUTES reads as Invalid here;
// WDF_OBJECT_ATTRIBUTES_INIT sets InheritFromParent instead.
enum WDF_EXECUTION_LEVEL {
    WdfExecutionLevelInvalid = 0,
    WdfExecutionLevelInheritFromParent,
    WdfExecutionLevelPassive,
    WdfExecutionLevelDispatch,
};

// Same zero-is-Invalid rule as WDF_EXECUTION_LEVEL; WDF_OBJECT_ATTRIBUTES_INIT sets
// InheritFromParent here too.
enum WDF_SYNCHRONIZATION_SCOPE {
    WdfSynchronizationScopeInvalid = 0,
    WdfSynchronizationScopeInheritFromParent,
    WdfSynchronizationScopeDevice,
    WdfSynchronizationScopeQueue,
    WdfSynchronizationScopeNone,
};

enum WDF_TRI_STATE { WdfFalse = 0, WdfTrue = 1, WdfUseDefault = 2 };

using EVT_WDF_OBJECT_CONTEXT_CLEANUP = void(WDFOBJECT Object);
using PFN_WDF_OBJECT_CONTEXT_CLEANUP = EVT_WDF_OBJECT_CONTEXT_CLEANUP*;
using EVT_WDF_OBJECT_CONTEXT_DESTROY = void(WDFOBJECT Object);
using PFN_WDF_OBJECT_CONTEXT_DESTROY = EVT_WDF_OBJECT_CONTEXT_DESTROY*;

// WDF_DECLARE_CONTEXT_TYPE_WITH_NAME fills one of these per type: Size is sizeof this record,
// ContextName the type's name as spelled, and ContextSize is sizeof the context type.
struct WDF_OBJECT_CONTEXT_TYPE_INFO {
    ULONG Size;
    PCSTR ContextName;
    std::size_t ContextSize;
    // The record that identifies the type; contexts are looked up by it.
    const WDF_OBJECT_CONTEXT_TYPE_INFO* UniqueType;
};
using PCWDF_OBJECT_CONTEXT_TYPE_INFO = const WDF_OBJECT_CONTEXT_TYPE_INFO*;

struct WDF_OBJECT_ATTRIBUTES {
    ULONG Size;
    PFN_WDF_OBJECT_CONTEXT_CLEANUP EvtCleanupCallback;
    PFN_WDF_OBJECT_CONTEXT_DESTROY EvtDestroyCallback;
    WDF_EXECUTION_LEVEL ExecutionLevel;
    WDF_SYNCHRONIZATION_SCOPE SynchronizationScope;
    WDFOBJECT ParentObject;
    std::size_t ContextSizeOverride;
    PCWDF_OBJECT_CONTEXT_TYPE_INFO ContextTypeInfo;
};
using PWDF_OBJECT_ATTRIBUTES = WDF_OBJECT_ATTRIBUTES*;

// Value-initializes every field to zero or null before setting Size and the two inherit values, so
// callbacks, parent, context type and size override all start empty.
inline void WDF_OBJECT_ATTRIBUTES_INIT(PWDF_OBJECT_ATTRIBUTES Attributes)
{
    *Attributes = WDF_OBJECT_ATTRIBUTES{};
    Attributes->Size = sizeof(WDF_OBJECT_ATTRIBUTES);
    Attributes->ExecutionLevel = WdfExecutionLevelInheritFromParent;
    Attributes->SynchronizationScope = WdfSynchronizationScopeInheritFromParent;
}

// A context record type is declared once, next to the record:
//     WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(PARENT_FDO_CONTEXT, GetParentFdoContext)
// gives the accessor GetParentFdoContext(handle) and lets
// WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE<PARENT_FDO_CONTEXT>(&attributes)
// and WdfObjectGetTypedContext<PARENT_FDO_CONTEXT>(handle) find the type.
// Context records are plain records: the framework hands them out zeroed.
#define WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(TYPE, ACCESSOR)                                        \
    inline constexpr WDF_OBJECT_CONTEXT_TYPE_INFO WDF_CONTEXT_INFO_##TYPE = {                      \
        sizeof(WDF_OBJECT_CONTEXT_TYPE_INFO), #TYPE, sizeof(TYPE), &WDF_CONTEXT_INFO_##TYPE};      \
    constexpr PCWDF_OBJECT_CONTEXT_TYPE_INFO WdfContextTypeInfoOf(const TYPE*)                    \
    {                                                                                             \
        return &WDF_CONTEXT_INFO_##TYPE;                                                           \
    }                                                                                             \
    inline TYPE* ACCESSOR(WDFOBJECT Handle)                                                       \
    {                                                                                             \
        return static_cast<TYPE*>(WdfObjectGetTypedContextWorker(Handle, &WDF_CONTEXT_INFO_##TYPE)); \
    }

// Shorthand with a generated accessor name: WDF_DECLARE_CONTEXT_TYPE(FOO) declares
// WdfObjectGet_FOO(handle).
#define WDF_DECLARE_CONTEXT_TYPE(TYPE) WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(TYPE, WdfObjectGet_##TYPE)

// Both the generated accessors and WdfObjectGetTypedContext call this, naming the context type
// only by the address of its info record.
PVOID WdfObjectGetTypedContextWorker(WDFOBJECT Handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO TypeInfo);

// Overload resolution on a null const T* picks the WdfContextTypeInfoOf that the declaring macro
// generated for T, so T must have been declared with that macro or this fails to compile.
template <class T>
inline void WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(PWDF_OBJECT_ATTRIBUTES Attributes)
{
    // Zeroed memory is a valid value of it, and nothing runs at its end.
    static_assert(std::is_trivially_destructible_v<T> && std::is_trivially_copyable_v<T>,
                  "a context is a plain record");
    // Resets the whole record first: call this before setting ParentObject or callbacks, or they
    // are wiped.
    WDF_OBJECT_ATTRIBUTES_INIT(Attributes);
    Attributes->ContextTypeInfo = WdfContextTypeInfoOf(static_cast<const T*>(nullptr));
}

// Changes only ContextTypeInfo and keeps every other field already set, so it may follow
// WDF_OBJECT_ATTRIBUTES_INIT and further settings.
template <class T>
inline void WDF_OBJECT_ATTRIBUTES_SET_CONTEXT_TYPE(PWDF_OBJECT_ATTRIBUTES Attributes)
{
    Attributes->ContextTypeInfo = WdfContextTypeInfoOf(static_cast<const T*>(nullptr));
}

// Same lookup as a generated accessor, reached by type instead of by accessor name; the result is
// the worker's pointer cast to T*.
template <class T>
inline T* WdfObjectGetTypedContext(WDFOBJECT Handle)
{
    return static_cast<T*>(
        WdfObjectGetTypedContextWorker(Handle, WdfContextTypeInfoOf(static_cast<const T*>(nullptr))));
}
