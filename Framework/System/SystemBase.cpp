/*
 * Links each system into a global list while it lives and supplies the default stage methods,
 * which succeed without doing anything.
 */
#include "SystemBase.h"

System::SystemBase* g_systemList = nullptr;

ErrorCode ReturnSuccess()
{
    return ERROR_CODE_NONE;
}

void DoNothing()
{
}

namespace System
{
    SystemBase::SystemBase(const TypeRecord* typeRecord) : m_typeRecord(typeRecord)
    {
        PushRegistration(g_systemList, this);
    }

    SystemBase::~SystemBase()
    {
        // Walks the addresses of the links rather than the systems, so removing the head writes
        // g_systemList itself and needs no case of its own.
        for (SystemBase** link = &g_systemList; *link; link = &(*link)->m_next)
        {
            if (*link != this)
                continue;
            *link = m_next;
            return;
        }
    }

    ErrorCode SystemBase::preDraw(Scene&)
    {
        return ReturnSuccess();
    }

    ErrorCode SystemBase::drawDeferred(Scene&)
    {
        return ReturnSuccess();
    }

    ErrorCode SystemBase::postProcess(Scene&)
    {
        return ReturnSuccess();
    }

    void SystemBase::clear()
    {
        DoNothing();
    }
}
