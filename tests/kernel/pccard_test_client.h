// What the PC Card cases share: a client of the test's own on socket 0,
// and the disk ide_cs bound there.
#ifndef _PCCARD_TEST_CLIENT_H
#define _PCCARD_TEST_CLIENT_H
#include <tamro/ds.h>
#include <tamro/pccard.h>
#include <tamro/string.h>

// Bound to socket 0 and registered with its handler and event mask; null
// when either is refused.
inline card_client* pccard_test_client(const char* name, u32 attributes, u32 mask, cs_event_handler_t handler)
{
    cs_bind_req bind = {0, 0, name};
    if (CardServices(BindDevice, &bind, nullptr, nullptr) != CS_SUCCESS)
        return nullptr;
    cs_client_reg reg;
    memset(&reg, 0, sizeof(reg));
    reg.dev_info = name;
    reg.Attributes = attributes;
    reg.EventMask = mask;
    reg.event_handler = handler;
    card_client* h = nullptr;
    if (CardServices(RegisterClient, &h, &reg, nullptr) != CS_SUCCESS)
        return nullptr;
    return h;
}

// The name (8 bytes), major and minor of the disk ide_cs bound on socket
// 0; false while there is none.
inline bool ide_cs_disk(char* name, u16* major, u16* minor)
{
    ds_bind_info b;
    memset(&b, 0, sizeof(b));
    strlcpy(b.dev_info, "ide_cs", sizeof(b.dev_info));
    if (ds_get_device_info(0, &b, 1) != 0)
        return false;
    strlcpy(name, b.name, 8);
    *major = b.major;
    *minor = b.minor;
    return true;
}

#endif
