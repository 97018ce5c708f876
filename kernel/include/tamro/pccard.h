// PC Card services: the socket records and the operations a socket driver
// fills, the client, window and configuration records, the card
// information (CIS) walk and parse records, the result codes and the one
// numbered entry card drivers use.
//
// What of this is not built yet lives in kernel/pccard/standins.cpp
// (`make standins` lists it).
#ifndef _TAMRO_PCCARD_H
#define _TAMRO_PCCARD_H

#include <tamro/types.h>
#include <tamro/timer.h>
#include <tamro/wait.h>

// Defines the shared vocabulary between three layers: socket drivers, which fill
// pccard_socket_ops; the central services, which keep a card_socket per socket; and card drivers,
// which hold a card_client handle and call in by service number. A card driver is first bound to a
// socket by name, then registers, walks the tuples to choose a configuration, requests ports, an
// interrupt and memory windows, and commits them with a configuration request. Status changes
// travel the other way, from the driver's callback through the socket to the clients' event
// handlers. The socket record is the shared state, reaching the clients, function configurations,
// windows, memory regions and tuple cache.
struct proc_entry;
struct trap_frame;

// Result codes.
enum : int {
    // Success is 0 and failures are positive, unlike the negative errno values used elsewhere in
    // the kernel, so a test for a result below zero misses these failures. The numbering has gaps
    // (0x05 and 0x0C are absent, and 0x21 is followed by 0x40), so a code cannot be used as a
    // dense array index.
    CS_SUCCESS = 0x00, CS_BAD_ADAPTER = 0x01, CS_BAD_ATTRIBUTE = 0x02, CS_BAD_BASE = 0x03, CS_BAD_EDC = 0x04,
    CS_BAD_IRQ = 0x06, CS_BAD_OFFSET = 0x07, CS_BAD_PAGE = 0x08, CS_READ_FAILURE = 0x09, CS_BAD_SIZE = 0x0A,
    CS_BAD_SOCKET = 0x0B, CS_BAD_TYPE = 0x0D, CS_BAD_VCC = 0x0E, CS_BAD_VPP = 0x0F, CS_BAD_WINDOW = 0x11,
    CS_WRITE_FAILURE = 0x12, CS_NO_CARD = 0x14, CS_UNSUPPORTED_FUNCTION = 0x15, CS_UNSUPPORTED_MODE = 0x16,
    CS_BAD_SPEED = 0x17, CS_BUSY = 0x18, CS_GENERAL_FAILURE = 0x19, CS_WRITE_PROTECTED = 0x1A,
    CS_BAD_ARG_LENGTH = 0x1B, CS_BAD_ARGS = 0x1C, CS_CONFIGURATION_LOCKED = 0x1D, CS_IN_USE = 0x1E,
    CS_NO_MORE_ITEMS = 0x1F, CS_OUT_OF_RESOURCE = 0x20, CS_BAD_HANDLE = 0x21, CS_BAD_TUPLE = 0x40,
};

// Read digit by digit, 0x310B holds the same 3, 1 and 11 (0x0B) as the banner text, so the two
// need to change together.
#define CS_RELEASE_CODE 0x310B
#define CS_LEVEL 0x210
#define CS_BANNER "Tamro PCMCIA Card Services 3.1.11"

// Handle magics.
#define CLIENT_MAGIC 0x51E6
// The magics are distinct 16-bit values, and each sits in the first member of its record (client,
// window, region, erase queue). A handle of the wrong kind can therefore be told apart by reading
// its first two bytes.
#define WINDOW_MAGIC 0xB35C
#define REGION_MAGIC 0xE3C9
#define ERASE_QUEUE_MAGIC 0xFA67

// Socket status bits (get_status, status-change handler).
#define SS_WRPROT 0x0001
#define SS_STSCHG 0x0400
#define SS_BATDEAD 0x0010
#define SS_BATWARN 0x0020
#define SS_READY 0x0040
#define SS_DETECT 0x0080
#define SS_POWERON 0x0100
#define SS_CARDBUS 0x0800
#define SS_3VCARD 0x1000
#define SS_XVCARD 0x2000
#define SS_PENDING 0x4000

// ss_socket_state flags.
#define SS_PWR_AUTO 0x0010
// These share numbers with the status bits but mean something else: 0x0040 is SS_RESET in the
// state flags and SS_READY in a status word, and 0x0080 is SS_DMA_MODE here but SS_DETECT there. A
// value from get_status must not be passed on as flags.
#define SS_IOCARD 0x0020
#define SS_RESET 0x0040
#define SS_DMA_MODE 0x0080
#define SS_SPKR_ENA 0x0100
#define SS_OUTPUT_ENA 0x0200

// ss_io_map flags.
#define MAP_ACTIVE 0x01
// The highest flag is 0x40, so a full set fits the u8 flags member that both ss_io_map and
// ss_mem_map have. One bit is left before that member must grow.
#define MAP_16BIT 0x02
#define MAP_AUTOSZ 0x04
#define MAP_0WS 0x08
#define MAP_WRPROT 0x10
#define MAP_ATTRIB 0x20
#define MAP_USE_WAIT 0x40

// Card events.
#define CS_EVENT_CARD_INSERTION 0x000004
// Events are single bits so that EventMask and PendingEvents can hold sets of them. More bits of
// this space are defined beside cs_status and cs_mtd_request; below 0x800000 just 0x000002 and
// 0x008000 are unused, so look at those places too before adding an event.
#define CS_EVENT_CARD_REMOVAL 0x000008
#define CS_EVENT_BATTERY_DEAD 0x000010
#define CS_EVENT_BATTERY_LOW 0x000020
#define CS_EVENT_READY_CHANGE 0x000040
#define CS_EVENT_RESET_REQUEST 0x000100
#define CS_EVENT_RESET_PHYSICAL 0x000200
#define CS_EVENT_CARD_RESET 0x000400
#define CS_EVENT_REGISTRATION_COMPLETE 0x000800
#define CS_EVENT_RESET_COMPLETE 0x001000
#define CS_EVENT_PM_SUSPEND 0x002000
#define CS_EVENT_PM_RESUME 0x004000
#define CS_EVENT_EJECTION_REQUEST 0x010000
// The priorities are plain values, passed as their own argument next to the event and not combined
// into its bits.
#define CS_EVENT_PRI_LOW 0
#define CS_EVENT_PRI_HIGH 1

// card_socket state.
#define SOCKET_PRESENT 0x0008
#define SOCKET_SETUP_PENDING 0x0010
#define SOCKET_SHUTDOWN_PENDING 0x0020
#define SOCKET_RESET_PENDING 0x0040
#define SOCKET_SUSPEND 0x0080
// One bit per memory window: n from 0 to 3 gives 0x0100, 0x0200, 0x0400 and 0x0800. An n of 6
// would land on SOCKET_REGION_INFO (0x4000), which limits how far MAX_WIN can be raised.
#define SOCKET_WIN_REQ(n) (0x0100 << (n))
#define SOCKET_REGION_INFO 0x4000
#define SOCKET_CARDBUS 0x8000

// card_client state.
#define CLIENT_CONFIG_LOCKED 0x0001
#define CLIENT_IRQ_REQ 0x0002
#define CLIENT_IO_REQ 0x0004
#define CLIENT_UNBOUND 0x0008
#define CLIENT_STALE 0x0010
// The client's counterpart of SOCKET_WIN_REQ starts lower: windows 0 to 3 are 0x0020 to 0x0100.
// The same window thus has different bits in the two state words, and neither mask can be copied
// to the other.
#define CLIENT_WIN_REQ(n) (0x0020 << (n))
#define CLIENT_CARDBUS 0x8000

// card_function_config state and attributes.
#define CONFIG_LOCKED 0x1
// The three state bits equal the low three client state bits (locked, interrupt, I/O), but they
// are kept per card function, which several clients may share.
#define CONFIG_IRQ_REQ 0x2
#define CONFIG_IO_REQ 0x4
#define CONF_ENABLE_IRQ 0x1
#define CONF_ENABLE_DMA 0x2
#define CONF_ENABLE_SPKR 0x4
#define INT_MEMORY 0x1
#define INT_MEMORY_AND_IO 0x2
#define INT_CARDBUS 0x4

// Configuration registers (offsets from the configuration base) and the
// present-mask bits that name them.
#define CISREG_COR 0x00
#define CISREG_CCSR 0x02
#define CISREG_PRR 0x04
#define CISREG_SCR 0x06
#define CISREG_ESR 0x08
#define CISREG_IOBASE_0 0x0A
#define CISREG_IOBASE_1 0x0C
#define CISREG_IOSIZE 0x12
// The bit number is the register's offset divided by two. The status register at 0x02 is bit 1
// (0x002), and the I/O size register at 0x12 is 18 / 2 = bit 9 (0x200). A mask for another
// register follows the same rule.
#define PRESENT_OPTION 0x001
#define PRESENT_STATUS 0x002
#define PRESENT_PIN_REPLACE 0x004
#define PRESENT_COPY 0x008
#define PRESENT_EXT_STATUS 0x010
#define PRESENT_IOBASE_0 0x020
#define PRESENT_IOSIZE 0x200

// Interrupt request attributes.
#define IRQ_TYPE 0x03
// IRQ_TYPE masks a two-bit field in which exclusive is 0. Compare the masked value with a type;
// testing with the exclusive constant as a bit gives false for any input.
#define IRQ_TYPE_EXCLUSIVE 0x00
#define IRQ_TYPE_TIME 0x01
#define IRQ_TYPE_DYNAMIC_SHARING 0x02
#define IRQ_FORCED_PULSE 0x04
#define IRQ_FIRST_SHARED 0x08
#define IRQ_HANDLE_PRESENT 0x10
// Has the same value as IRQ_HANDLE_PRESENT, so the two can be told apart only by the word they are
// found in. IRQ_MASK likewise overlaps the type, pulse and sharing bits.
#define IRQ_INFO2_VALID 0x10
#define IRQ_MASK 0x0F

// I/O request attributes.
#define IO_SHARED 0x01
#define IO_FIRST_SHARED 0x02
#define IO_FORCE_ALIAS_ACCESS 0x04
// A two-bit field, not two flags: mask with 0x18, then compare. The masked value 0 is neither the
// 16-bit nor the automatic width.
#define IO_DATA_PATH_WIDTH 0x18
#define IO_DATA_PATH_WIDTH_16 0x08
#define IO_DATA_PATH_WIDTH_AUTO 0x10

// Window request attributes.
#define WIN_MEMORY_TYPE_AM 0x002
// Window attributes are numbered differently from the MAP_ flags a socket driver receives: enable
// is 0x004 here and 0x01 there, 16-bit width 0x008 and 0x02. They have to be translated bit by
// bit, and WIN_USE_WAIT (0x100) would not even fit the u8 map flags.
#define WIN_ENABLE 0x004
#define WIN_DATA_WIDTH_16 0x008
#define WIN_PAGED 0x010
#define WIN_SHARED 0x020
#define WIN_FIRST_SHARED 0x040
#define WIN_USE_WAIT 0x100
#define WIN_STRICT_ALIGN 0x200
#define WIN_MAP_BELOW_1MB 0x400

// Tuple codes.
#define CISTPL_NULL 0x00
#define CISTPL_DEVICE 0x01
#define CISTPL_LONGLINK_CB 0x02
#define CISTPL_INDIRECT 0x03
#define CISTPL_LONGLINK_MFC 0x06
#define CISTPL_CHECKSUM 0x10
#define CISTPL_LONGLINK_A 0x11
#define CISTPL_LONGLINK_C 0x12
#define CISTPL_LINKTARGET 0x13
#define CISTPL_NO_LINK 0x14
#define CISTPL_VERS_1 0x15
#define CISTPL_ALTSTR 0x16
#define CISTPL_DEVICE_A 0x17
#define CISTPL_JEDEC_C 0x18
#define CISTPL_JEDEC_A 0x19
#define CISTPL_CONFIG 0x1A
#define CISTPL_CFTABLE_ENTRY 0x1B
#define CISTPL_DEVICE_GEO 0x1E
#define CISTPL_DEVICE_GEO_A 0x1F
#define CISTPL_MANFID 0x20
#define CISTPL_FUNCID 0x21
#define CISTPL_FUNCE 0x22
#define CISTPL_VERS_2 0x40
#define CISTPL_ORG 0x46
#define CISTPL_END 0xFF
// Equal to CISTPL_END, so a DesiredTuple of 0xFF cannot express a search for the end tuple itself.
#define RETURN_FIRST_TUPLE 0xFF

// cs_tuple attributes and walk flags.
#define TUPLE_RETURN_LINK 0x01
#define TUPLE_RETURN_COMMON 0x02
// Belongs to the walk's Flags word, while TUPLE_RETURN_LINK, also 0x1, belongs to Attributes.
// Mixing the two words would change which memory space is read.
#define TUPLE_SPACE_ATTR 0x1
#define TUPLE_SPACE_INDIRECT 0x8

// Parse records.
#define CISTPL_MAX_DEVICES 4
// The limits below size fixed arrays in the parse records. Counts read from a card can be larger
// than these, so a parser has to stop at the limit before storing an entry.
#define CISTPL_MAX_FUNCTIONS 8
#define CISTPL_VERS_1_MAX_PROD_STRINGS 4
#define CISTPL_MAX_ALTSTR_STRINGS 4
#define CISTPL_MAX_IO_WIN 16
#define CISTPL_MAX_MEM_WIN 8
#define CISTPL_MAX_DEVICE_GEO 4
#define CISTPL_MAX_JEDEC 4
// Up to 50 entries fit in a multi-function link tuple's body.
#define CISTPL_MAX_LONGLINK_MFC 50

struct cistpl_device {
    u8 ndev;
    struct {
        u8 type;
        u8 wp;
        u32 speed;
        u32 size;
    } dev[CISTPL_MAX_DEVICES];
};

// On the card an entry takes five bytes, one for the space and four for the address, so 50 entries
// and the count byte make 251 bytes and a 51st would need 256. In memory padding makes an entry
// eight bytes, so the tuple body must be decoded field by field and cannot be copied over the
// array.
struct cistpl_longlink_mfc {
    u8 nfn;
    struct {
        u8 space;
        u32 addr;
    } fn[CISTPL_MAX_LONGLINK_MFC];
};

struct cistpl_checksum {
    u16 addr;
    u16 len;
    u8 sum;
};

struct cistpl_longlink {
    u32 addr;
};

// The strings lie one after another in str, and ofs gives the position where each of the ns
// strings starts. A u8 offset reaches every position of the 254-byte buffer.
struct cistpl_vers_1 {
    u8 major;
    u8 minor;
    u8 ns;
    u8 ofs[CISTPL_VERS_1_MAX_PROD_STRINGS];
    char str[254];
};

struct cistpl_altstr {
    u8 ns;
    u8 ofs[CISTPL_MAX_ALTSTR_STRINGS];
    char str[254];
};

struct cistpl_jedec {
    u8 nid;
    struct {
        u8 mfr;
        u8 info;
    } id[CISTPL_MAX_JEDEC];
};

// rmask is a bit map of the registers the card has, 4 x 32 = 128 bits; the PRESENT_ masks describe
// bits of its first word. base is the address that register offsets are added to.
struct cistpl_config {
    u8 last_idx;
    u32 base;
    u32 rmask[4];
    u8 subtuples;
};

// Bit n of present says whether param[n] was given, with n one of the indices VNOM (0) to IDOWN
// (6). A present value of 0x09 means that the nominal voltage (bit 0) and the static current (bit
// 3) are valid; other parameters hold nothing usable.
struct cistpl_power {
    u8 present;
    u8 flags;
    u32 param[7];
};
#define CISTPL_POWER_VNOM 0
#define CISTPL_POWER_VMIN 1
#define CISTPL_POWER_VMAX 2
#define CISTPL_POWER_ISTATIC 3
#define CISTPL_POWER_IAVG 4
#define CISTPL_POWER_IPEAK 5
#define CISTPL_POWER_IDOWN 6
// Unlike the indices above, the two HIGHZ values are bits for the flags member.
#define CISTPL_POWER_HIGHZ_OK 0x01
#define CISTPL_POWER_HIGHZ_REQ 0x02

struct cistpl_timing {
    u32 wait, waitscale;
    u32 ready, rdyscale;
    u32 reserved, rsvscale;
};

struct cistpl_io {
    u8 flags;
    u8 nwin;
    struct {
        u32 base;
        u32 len;
    } win[CISTPL_MAX_IO_WIN];
};

// The members match IRQInfo1 and IRQInfo2 of cs_irq_req, so a card driver can carry the card's
// interrupt description straight into its request.
struct cistpl_irq {
    u32 IRQInfo1;
    u32 IRQInfo2;
};

struct cistpl_mem {
    u8 flags;
    u8 nwin;
    struct {
        u32 len;
        u32 card_addr;
        u32 host_addr;
    } win[CISTPL_MAX_MEM_WIN];
};

// One possible configuration of the card; the index of the chosen entry is what a driver passes as
// ConfigIndex. An entry marked CISTPL_CFTABLE_DEFAULT supplies values for later entries that leave
// them out, so a driver trying entries in turn has to remember the latest default itself.
struct cistpl_cftable_entry {
    u8 index;
    u16 flags;
    u8 interface;
    cistpl_power vcc, vpp1, vpp2;
    cistpl_timing timing;
    cistpl_io io;
    cistpl_irq irq;
    cistpl_mem mem;
    u8 subtuples;
};
#define CISTPL_CFTABLE_DEFAULT 0x0001
#define CISTPL_CFTABLE_BVDS 0x0002
#define CISTPL_CFTABLE_WP 0x0004
#define CISTPL_CFTABLE_RDYBSY 0x0008
#define CISTPL_CFTABLE_MWAIT 0x0010

struct cistpl_device_geo {
    u8 ngeo;
    struct {
        u8 buswidth;
        u32 erase_block, read_block, write_block, partition, interleave;
    } geo[CISTPL_MAX_DEVICE_GEO];
};

struct cistpl_manfid {
    u16 manf;
    u16 card;
};

struct cistpl_funcid {
    u8 func;
    u8 sysinit;
};

struct cistpl_funce {
    u8 type;
    u8 data[254];
};

struct cistpl_vers_2 {
    u8 vers, comply;
    u16 dindex;
    u8 vspec8, vspec9, nhdr;
    u8 vendor, info;
    char str[244];
};

struct cistpl_org {
    u8 data_org;
    char desc[30];
};

// There is no tag inside, so the tuple code must be kept next to the union to know which member is
// valid. The largest member is longlink_mfc with 4 + 50 x 8 = 404 bytes, which matters when one is
// placed on a kernel stack.
union cs_cis_parse {
    cistpl_device device;
    cistpl_checksum checksum;
    cistpl_longlink longlink;
    cistpl_longlink_mfc longlink_mfc;
    cistpl_vers_1 version_1;
    cistpl_altstr altstr;
    cistpl_jedec jedec;
    cistpl_manfid manfid;
    cistpl_funcid funcid;
    cistpl_funce funce;
    cistpl_config config;
    cistpl_cftable_entry cftable_entry;
    cistpl_device_geo device_geo;
    cistpl_vers_2 version_2;
    cistpl_org org;
};

// Both the request and the position of a walk. Flags, LinkOffset and CISOffset carry the place
// from one call to the next, so the same record must go from pcmcia_get_first_tuple to
// pcmcia_get_next_tuple with them untouched. TupleData is a pointer, not storage: set it to a
// buffer of TupleDataMax bytes before fetching data.
struct cs_tuple {
    u32 Attributes;
    u8 DesiredTuple;
    u32 Flags;      // walk flags
    u32 LinkOffset;
    u32 CISOffset;
    u8 TupleCode;
    u8 TupleLink;
    u8 TupleOffset;
    u8 TupleDataMax;
    u8 TupleDataLen;
    u8* TupleData;
};

// The socket driver's records.
struct ss_socket_state {
    // The voltages are u8 here but u32 in the configuration requests, so a value above 255 would
    // lose its high bits. There is also a single Vpp, so different Vpp1 and Vpp2 requests cannot
    // both be honoured.
    u32 flags;
    u32 csc_mask;
    u8 Vcc, Vpp;
    u8 io_irq;
};

struct ss_socket_caps {
    u32 features;
    u32 irq_mask;
    u32 map_size;
    u8 pci_irq;
    u8 cardbus;
    void* cb_bus;
    void* bus;
};
#define SS_CAP_PAGE_REGS 0x0001
#define SS_CAP_STATIC_MAP 0x0002
#define SS_CAP_MEM_ALIGN 0x0004
#define SS_CAP_PCCARD 0x4000

// The bounds are 16 bits wide, so a range that includes port 0xFFFF can be described only with
// stop as its last port, not one past it.
struct ss_io_map {
    u8 map;
    u8 flags;
    u16 speed;
    u16 start, stop;
};

// sys_start and sys_stop are host addresses, card_start an offset in the card's memory.
struct ss_mem_map {
    u8 map;
    u8 flags;
    u16 speed;
    u32 sys_start, sys_stop;
    u32 card_start;
};

// arg is the pointer given to register_callback, handed back unchanged; cs_status_change has this
// signature. events holds SS_ status bits, not CS_EVENT_ values, so it needs translating before
// clients see it.
typedef void (*ss_callback_t)(void* arg, unsigned int events);

// sock is the driver's own socket number, kept in card_socket.sock beside ss_entry. With more than
// one driver registered it can differ from the index in socket_table, which cs_socket_number
// gives.
struct pccard_socket_ops {
    int (*init)(unsigned int sock);
    int (*suspend)(unsigned int sock);
    int (*register_callback)(unsigned int sock, ss_callback_t handler, void* arg);
    int (*inquire)(unsigned int sock, ss_socket_caps* cap);
    int (*get_status)(unsigned int sock, u32* value);
    int (*get_socket)(unsigned int sock, ss_socket_state* state);
    int (*set_socket)(unsigned int sock, ss_socket_state* state);
    int (*get_io_map)(unsigned int sock, ss_io_map* io);
    int (*set_io_map)(unsigned int sock, ss_io_map* io);
    int (*get_mem_map)(unsigned int sock, ss_mem_map* mem);
    int (*set_mem_map)(unsigned int sock, ss_mem_map* mem);
    // The one pointer is both input and output: the interrupt number goes in and the index
    // replaces it, so the caller must save the original if it still needs it.
    int (*irq_to_index)(unsigned int sock, u32* value);
    int (*index_to_irq)(unsigned int sock, u32* value);
    int (*proc_setup)(unsigned int sock, proc_entry* dir);
};

struct card_socket;
struct card_client;
struct card_region;
struct cs_erase_entry;

// A started erase waiting for its bulk-memory driver: on a ring of the
// driver's, of the socket's, or on its timer only.
struct cs_erase_busy {
    cs_erase_entry* erase;
    card_client* client;
    kernel_timer timeout;
    u32 spare;
    cs_erase_busy *next, *prev;
};

// Registered by value in cs_client_reg and kept in the client, so client_data comes back to the
// handler with its events. mtdrequest carries the cs_mtd_request when the event is
// CS_EVENT_MTD_REQUEST.
struct cs_event_args {
    card_client* client_handle;
    u32 info;
    void* mtdrequest;
    void* buffer;
    void* misc;
    void* client_data;
    void* bus;
};

typedef int (*cs_event_handler_t)(u32 event, int priority, cs_event_args* args);

// A client is linked through next into its socket's list. dev_info is an array here while requests
// carry a pointer, so the name does not depend on the caller's string, but just 31 characters and
// the terminator fit.
struct card_client {
    u16 client_magic;
    u16 Socket;
    u8 Function;
    char dev_info[32];
    u32 Attributes;
    u32 state;
    u32 EventMask, PendingEvents;
    cs_event_handler_t event_handler;
    cs_event_args event_callback_args;
    card_client* next;
    u32 mtd_count;
    // For a bulk-memory driver: requests waiting for it, erases it put off.
    wait_queue_head mtd_req;
    cs_erase_busy erase_busy;
};
#define INFO_MASTER_CLIENT 0x01
#define INFO_IO_CLIENT 0x02
#define INFO_MTD_CLIENT 0x04
#define INFO_MEM_CLIENT 0x08
#define INFO_CARD_SHARE 0x10
#define INFO_CARD_EXCL 0x20

// Up to two port ranges, matching MAX_IO_WIN. Releasing takes the same record as requesting, so a
// driver keeps the one it was granted.
struct cs_io_req {
    u16 BasePort1;
    u16 NumPorts1;
    u32 Attributes1;
    u16 BasePort2;
    u16 NumPorts2;
    u32 Attributes2;
    u32 IOAddrLines;
};

// State of one card function, reached through card_socket.config. It lives outside the client
// because the clients of one function share its configuration, ports and interrupt.
struct card_function_config {
    u32 state;
    u32 Attributes;
    u32 Vcc, Vpp1, Vpp2;
    u32 IntType;
    u32 ConfigBase;
    u8 Status, Pin, Copy, Option, ExtStatus;
    u32 Present;
    u32 CardValues;
    cs_io_req io;
    struct {
        u32 Attributes;
    } irq;
};

// Windows are embedded in card_socket.win, so a window handle points into the socket record and
// must not be freed by its holder. index is also the n of the SOCKET_WIN_REQ and CLIENT_WIN_REQ
// bits.
struct card_window {
    u16 magic;
    u16 index;
    card_client* handle;
    card_socket* sock;
    u32 base;
    u32 size;
    ss_mem_map ctl;
};

struct card_io_range {
    u16 BasePort;
    u16 NumPorts;
    u32 Attributes;
    u16 InUse;
};

// The table and the byte store fill together at 512 / 64 = 8 bytes per entry; with longer reads
// the bytes run out first, so both limits have to be checked.
#define CIS_CACHE_ENTRIES 64
#define CIS_CACHE_BYTES 512
#define CIS_REPLACE_MAX 512
#define MAX_IO_WIN 2
#define MAX_WIN 4
#define MAX_SOCK 8

// No data position is stored: an entry's bytes begin in cis_cache after the lengths of all earlier
// entries. With lengths 2 and 5 before it, the third entry starts at byte 7. Removing or resizing
// an entry therefore shifts the position of those after it.
struct cis_cache_entry {
    u32 addr;
    u16 len;
    u16 attr;
};

struct cs_cis_replace {
    u32 Length;
    u8 Data[CIS_REPLACE_MAX];
};

// clients, windows and regions point back at or hang from this record, so they have to be gone
// before it is. The setup and shutdown timers can also fire later with its number, and must be
// stopped first.
struct card_socket {
    pccard_socket_ops* ss_entry;
    unsigned int sock;
    ss_socket_state socket;
    ss_socket_caps cap;
    u32 state;
    u16 functions;
    u16 lock_count;
    card_client* clients;
    u32 real_clients;
    card_client* reset_handle;
    kernel_timer setup, shutdown;
    u32 setup_timeout;
    ss_mem_map cis_mem;
    unsigned long cis_virt;
    card_function_config* config;
    struct {
        u32 AssignedIRQ;
        u32 Config;
    } irq;
    card_io_range io[MAX_IO_WIN];
    card_window win[MAX_WIN];
    card_region* c_region;
    card_region* a_region;
    cs_erase_busy erase_busy;
    u32 cis_used;
    cis_cache_entry cis_table[CIS_CACHE_ENTRIES];
    u8 cis_cache[CIS_CACHE_BYTES];
    // Length and data of a replacement for the card's own tuples, set through pcmcia_replace_cis
    // and dropped by cs_free_replacement_cis.
    u32 fake_cis_len;
    u8* fake_cis;
    proc_entry* proc;
};

// Requests.
struct cs_bind_req {
    u16 Socket;
    u8 Function;
    const char* dev_info;
};

// Carries no socket number: dev_info is what connects the registration to a client already made by
// pcmcia_bind_device, so binding has to come first and use the same name.
struct cs_client_reg {
    const char* dev_info;
    u32 Attributes;
    u32 EventMask;
    cs_event_handler_t event_handler;
    cs_event_args event_callback_args;
    u32 Version;
};

struct cs_client_req {
    u16 Socket;
    u32 Attributes;
};
#define CLIENT_THIS_SOCKET 0x01

struct cs_event_mask {
    u32 Attributes;
    u32 EventMask;
};

// The Option register is not requested directly as it is stored in card_function_config; the
// request gives ConfigIndex, from which that register's value is made.
struct cs_config_req {
    u32 Attributes;
    u32 Vcc, Vpp1, Vpp2;
    u32 IntType;
    u32 ConfigBase;
    u8 Status, Pin, Copy, ExtStatus;
    u8 ConfigIndex;
    u32 Present;
};

struct cs_modconf {
    u32 Attributes;
    u32 Vcc, Vpp1, Vpp2;
};
// The valid bits tell which members of cs_modconf to apply, so an unused voltage is not mistaken
// for a request for 0. They start at 0x100, clear of the CONF_ENABLE_ bits, and 0xC00 changes both
// Vpp values.
#define CONF_IRQ_CHANGE_VALID 0x100
#define CONF_VCC_CHANGE_VALID 0x200
#define CONF_VPP1_CHANGE_VALID 0x400
#define CONF_VPP2_CHANGE_VALID 0x800

struct cs_irq_req {
    u32 Attributes;
    u32 AssignedIRQ;
    u32 IRQInfo1, IRQInfo2;
    void (*Handler)(int, void*, trap_frame*);
    void* Instance;
};

// Action chooses the direction, and Value is the result of a read or the input of a write. The
// register itself is one byte, as cs_config_register's u8 value shows. With a configuration base
// of 0x100, an Offset of CISREG_CCSR (0x02) addresses 0x102.
struct cs_conf_reg {
    u8 Function;
    u32 Action;
    u32 Offset;
    u32 Value;
};
#define CS_READ 1
#define CS_WRITE 2

struct cs_config_info {
    u8 Function;
    u32 Attributes;
    u32 Vcc, Vpp1, Vpp2;
    u32 IntType;
    u32 ConfigBase;
    u8 Status, Pin, Copy, Option, ExtStatus;
    u32 Present;
    u32 CardValues;
    u32 AssignedIRQ;
    u32 IRQAttributes;
    u16 BasePort1, NumPorts1;
    u32 Attributes1;
    u16 BasePort2, NumPorts2;
    u32 Attributes2;
    u32 IOAddrLines;
};

struct cs_win_req {
    u32 Attributes;
    u32 Base;
    u32 Size;
    u32 AccessSpeed;
};

// Holds attributes and speed but neither base nor size, so moving or resizing a window means
// releasing it and requesting another.
struct cs_modwin {
    u32 Attributes;
    u32 AccessSpeed;
};

struct cs_memreq {
    u32 CardOffset;
    u8 Page;
};

struct cs_status {
    u8 Function;
    u32 CardState;
    u32 SocketState;
};
#define CS_EVENT_WRITE_PROTECT 0x000001
#define CS_EVENT_CARD_DETECT 0x000080
#define CS_EVENT_CB_DETECT 0x100000
#define CS_EVENT_3VCARD 0x200000
#define CS_EVENT_XVCARD 0x400000
#define CS_EVENT_REQUEST_ATTENTION 0x080000

struct cs_servinfo {
    // Two characters with no room for a terminator, so compare them one by one and never as a C
    // string.
    char Signature[2];
    u32 Count;
    u32 Revision;
    u32 CSLevel;
    const char* VendorString;
};

// func is a cs_service number and retcode a CS_ result, the inputs of cs_service_name and
// cs_error_text.
struct cs_error_info {
    u32 func;
    u32 retcode;
};

// Resource selects the union member: 1 for memory, 2 for io, 3 for irq. Reading another member
// would take the bits of one kind of range for another.
struct cs_adjust {
    u32 Action;
    u32 Resource;
    u32 Attributes;
    union {
        struct {
            u32 Base, Size;
        } memory;
        struct {
            u16 BasePort, NumPorts;
            u32 IOAddrLines;
        } io;
        struct {
            u32 IRQ;
        } irq;
    } resource;
};
#define REMOVE_MANAGED_RESOURCE 1
#define ADD_MANAGED_RESOURCE 2
#define RES_MEMORY_RANGE 1
#define RES_IO_RANGE 2
#define RES_IRQ 3
#define RES_RESERVED 0x10
#define RES_ALLOCATED 0x20
#define RES_REMOVED 0x40

// Service numbers of the entry.
enum cs_service {
    // The numbers come from position and are the interface to card drivers, so new services go at
    // the end. Inserting one earlier would shift those after it: GetFirstTuple is 15,
    // RegisterClient 32 and GetMemPage, the last, 66. Names and any table indexed by service must
    // keep this order.
    AccessConfigurationRegister = 0, AddSocketServices, AdjustResourceInfo, CheckEraseQueue, CloseMemory,
    CopyMemory, DeregisterClient, DeregisterEraseQueue, GetCardServicesInfo, GetClientInfo,
    GetConfigurationInfo, GetEventMask, GetFirstClient, GetFirstPartion, GetFirstRegion, GetFirstTuple,
    GetNextClient, GetNextPartition, GetNextRegion, GetNextTuple, GetStatus, GetTupleData, MapLogSocket,
    MapLogWindow, MapMemPage, MapPhySocket, MapPhyWindow, ModifyConfiguration, ModifyWindow, OpenMemory,
    ParseTuple, ReadMemory, RegisterClient, RegisterEraseQueue, RegisterMTD, RegisterTimer,
    ReleaseConfiguration, ReleaseExclusive, ReleaseIO, ReleaseIRQ, ReleaseSocketMask, ReleaseWindow,
    ReplaceSocketServices, RequestConfiguration, RequestExclusive, RequestIO, RequestIRQ, RequestSocketMask,
    RequestWindow, ResetCard, ReturnSSEntry, SetEventMask, SetRegion, ValidateCIS, VendorSpecific,
    WriteMemory, BindDevice, BindMTD, ReportError, SuspendCard, ResumeCard, EjectCard, InsertCard,
    ReplaceCIS, GetFirstWindow, GetNextWindow, GetMemPage
};

extern "C" {
int ds_init(void);

// The order matters: the services must exist before the socket driver registers its sockets, and
// sockets before the card drivers that use them.
int init_pcmcia_cs(void); // initcall 14
int init_i82365(void);    // initcall 15
int init_ide_cs(void);    // initcall 16
int init_pcnet_cs(void);  // initcall 17

// The pointers are untyped, so the compiler cannot catch a wrong argument; func alone decides what
// each must point to. RegisterClient, for instance, needs a card_client** and a cs_client_reg*,
// while RequestWindow uses all three.
int CardServices(int func, void* a1, void* a2, void* a3);
}

// Card Services: sockets and events.
extern card_socket* socket_table[MAX_SOCK];
extern u16 sockets;
extern ss_socket_state dead_socket;
extern proc_entry* proc_pccard;
extern const u32 cs_timing[9];
int register_ss_entry(int nsock, pccard_socket_ops* ops);
void unregister_ss_entry(pccard_socket_ops* ops);
int cs_send_event(card_socket* s, u32 event, int priority);
void cs_status_change(void* arg, unsigned int events);
// Takes a socket number in an unsigned long, the form of a timer argument, as does
// cs_finish_shutdown; both look the socket up again when the timer fires.
void cs_setup_card(unsigned long i);
// Shutdown has two halves: this one starts it, and cs_finish_shutdown completes it later from the
// shutdown timer, giving clients time to let go.
void cs_begin_shutdown(card_socket* s);
void cs_finish_shutdown(unsigned long i);
int cs_power_all(void* dev, int request);
int cs_socket_number(card_socket* s);

// The ss_ wrappers take the socket record and get both the operations table and the driver's own
// number from it, so callers cannot pair a number with the wrong driver.
int ss_get_status(card_socket* s, u32* value);
int ss_set_socket(card_socket* s, ss_socket_state* state);
int ss_set_io_map(card_socket* s, ss_io_map* io);
int ss_set_mem_map(card_socket* s, ss_mem_map* mem);
int ss_irq_to_index(card_socket* s, u32* value);
int ss_index_to_irq(card_socket* s, u32* value);

// Handle checks.
bool cs_client_ok(card_client* h);
card_socket* cs_client_socket(card_client* h);
// The handle's socket, which must hold a card: 0, CS_BAD_HANDLE or CS_NO_CARD.
int cs_present_socket(card_client* h, card_socket** s);

// Entry and tables.
int pcmcia_get_card_services_info(cs_servinfo* info);
int pcmcia_report_error(card_client* handle, cs_error_info* err);
const char* cs_error_text(int code);
const char* cs_service_name(int func);

// Clients and configuration.
int pcmcia_bind_device(cs_bind_req* req);
int pcmcia_register_client(card_client** handle, cs_client_reg* req);
int pcmcia_deregister_client(card_client* handle);
int pcmcia_get_first_client(card_client** handle, cs_client_req* req);
// handle is both the current position and the result, so start with pcmcia_get_first_client and
// pass the same variable on. CLIENT_THIS_SOCKET in the request keeps the walk to one socket.
int pcmcia_get_next_client(card_client** handle, cs_client_req* req);
int pcmcia_set_event_mask(card_client* handle, cs_event_mask* mask);
int pcmcia_request_io(card_client* handle, cs_io_req* req);
int pcmcia_release_io(card_client* handle, cs_io_req* req);
int pcmcia_request_irq(card_client* handle, cs_irq_req* req);
int pcmcia_release_irq(card_client* handle, cs_irq_req* req);
int pcmcia_request_configuration(card_client* handle, cs_config_req* req);
int pcmcia_modify_configuration(card_client* handle, cs_modconf* mod);
int pcmcia_release_configuration(card_client* handle);
int pcmcia_access_configuration_register(card_client* handle, cs_conf_reg* reg);
int pcmcia_get_configuration_info(card_client* handle, cs_config_info* info);
void cs_free_clients(card_socket* s, bool only_unbound);

// Card information.
int pcmcia_get_first_tuple(card_client* handle, cs_tuple* tuple);
int pcmcia_get_next_tuple(card_client* handle, cs_tuple* tuple);
int pcmcia_get_tuple_data(card_client* handle, cs_tuple* tuple);
int pcmcia_parse_tuple(card_client* handle, cs_tuple* tuple, cs_cis_parse* parse);
int pcmcia_validate_cis(card_client* handle, u32* count);
int pcmcia_replace_cis(card_client* handle, cs_cis_replace* cis);
int cs_read_tuple(card_client* handle, u8 code, cs_cis_parse* parse);
// Works on plain bytes without a client handle. cis_offset is needed because a checksum tuple
// gives its address relative to its own place on the card.
int cs_parse_tuple_data(u8 code, const u8* data, unsigned int len, u32 cis_offset, cs_cis_parse* parse);
void cs_read_cis_mem(card_socket* s, int attr, u32 addr, u32 len, void* ptr);
void cs_write_cis_mem(card_socket* s, int attr, u32 addr, u32 len, void* ptr);
void cs_read_cis_cached(card_socket* s, int attr, u32 addr, u32 len, void* ptr);
int cs_cis_cache_changed(card_socket* s);
void cs_unmap_cis_window(card_socket* s);
void cs_free_replacement_cis(card_socket* s);
int cs_config_register(card_socket* s, u32 base, u32 offset, int write, u8* value);

// Resource manager.
int pcmcia_adjust_resource_info(card_client* handle, cs_adjust* adj);
int rsrc_find_io(unsigned long* base, unsigned long num, unsigned long align, const char* name);
int rsrc_find_mem(unsigned long* base, unsigned long num, unsigned long align, int low, const char* name);
void rsrc_check_mem(int (*test_a)(card_socket*, unsigned long), int (*test_b)(card_socket*, unsigned long),
                    int force_low, card_socket* s);
int rsrc_try_irq(u32 attr, int irq, int specific);
// Needs the attr used in rsrc_try_irq, since an exclusive and a shared claim are not undone alike.
void rsrc_undo_irq(u32 attr, int irq);
int rsrc_add_range(void* list, unsigned long base, unsigned long num);
void rsrc_release_all(void);
void rsrc_probe_io(unsigned long base, unsigned long num);

// Memory windows, status and card control.
int pcmcia_request_window(card_client** handle, cs_win_req* req, card_window** wh);
int pcmcia_release_window(card_window* win);
int pcmcia_modify_window(card_window* win, cs_modwin* req);
int pcmcia_map_mem_page(card_window* win, cs_memreq* req);
int pcmcia_get_mem_page(card_window* win, cs_memreq* req);
int pcmcia_get_first_window(card_client** handle, cs_win_req* req);
int pcmcia_get_next_window(card_window** win, cs_win_req* req);
int pcmcia_get_status(card_client* handle, cs_status* status);
int pcmcia_reset_card(card_client* handle, void* req);
int pcmcia_suspend_card(card_client* handle, void* req);
int pcmcia_resume_card(card_client* handle, void* req);
int pcmcia_eject_card(card_client* handle, void* req);
int pcmcia_insert_card(card_client* handle, void* req);

// The i82365 socket driver.
extern u32 pcic_irq_table[16];
extern int pcic_socket_count;
extern pccard_socket_ops pcic_operations;


// Bulk memory: the regions of a card's memory, the requests Card Services
// forwards to their bulk-memory drivers, and erase queues.
#define REGION_TYPE_AM 0x0001
#define MEMORY_TYPE_AM 0x0001
#define MEM_OP_BUFFER_KERNEL 0x0001

// The record is also the cursor of a region walk: next in the caller's copy leads
// pcmcia_get_next_region onward. Once the card's regions are freed that pointer is stale and the
// walk has to begin again.
struct cs_region_info {
    u32 Attributes;
    u32 CardOffset;
    u32 RegionSize;
    u32 AccessSpeed;
    u32 BlockSize;
    u32 PartMultiple;
    u8 JedecMfr, JedecInfo;
    card_region* next;
};
// Six u32 members (24), two bytes with two of padding (4) and a 4-byte pointer make 32. With
// 8-byte pointers the size would be 40 and the build would stop, so this also fixes the pointer
// size.
static_assert(sizeof(cs_region_info) == 32);

struct card_region {
    u16 region_magic;
    u16 state;
    char dev_info[32];
    card_client* mtd;
    u32 MediaID;
    cs_region_info info;
};

// The request handed to a bulk-memory driver with event 0x20000.
#define MTD_REQ_ERASE 0x000
#define MTD_REQ_READ 0x001
#define MTD_REQ_WRITE 0x002
// Doubles as the mask for the operation: 0x102 & 0x003 is 2, a write, with MTD_REQ_KERNEL set.
// Erase is 0, so it can be recognised only after masking.
#define MTD_REQ_ACTION 0x003
#define MTD_REQ_TIMEOUT 0x020
#define MTD_REQ_KERNEL 0x100
#define MTD_WAITREQ 0
#define MTD_WAITTIMER 1
#define MTD_WAITRDY 2
#define MTD_WAITPOWER 3
struct cs_mtd_request {
    u32 SrcCardOffset;
    u32 DestCardOffset;
    u32 TransferLength;
    u32 Function;
    u32 MediaID;
    u32 Status;
    u32 Timeout;
};
#define CS_EVENT_MTD_REQUEST 0x020000
#define CS_EVENT_ERASE_COMPLETE 0x040000

struct cs_mtd_bind {
    u16 Socket;
    u32 Attributes;
    u32 CardOffset;
    const char* dev_info;
};
struct cs_mtd_reg {
    u32 Attributes;
    u32 CardOffset;
    u32 MediaID;
};
struct cs_open_mem {
    u32 Attributes;
    u32 Offset;
};
struct cs_mem_op {
    u32 Attributes;
    u32 Offset;
    u32 Count;
};

// Erase entry states.
#define ERASE_QUEUED 0x00
// True for 1 to 0x7F, so a queued entry (0) is not in progress, and neither is any finished,
// failed or idle state, as those begin at 0x80. The argument is evaluated twice; pass no
// expression with side effects.
#define ERASE_IN_PROGRESS(n) (((n) > 0) && ((n) < 0x80))
#define ERASE_IDLE 0xFF
#define ERASE_PASSED 0xE0
#define ERASE_FAILED 0xE1
#define ERASE_MISSING 0x80
#define ERASE_MEDIA_WRPROT 0x84
#define ERASE_MEDIA_NOTERASABLE 0x85
#define ERASE_MEDIA_NOTWRITABLE 0x86
#define ERASE_BAD_OFFSET 0xC1
#define ERASE_BAD_TECH 0xC2
#define ERASE_BAD_SOCKET 0xC3
#define ERASE_BAD_VCC 0xC4
#define ERASE_BAD_VPP 0xC5
#define ERASE_BAD_SIZE 0xC6
// A waiting cs_erase_busy points at the entry, so its memory must stay in place until State leaves
// the queued and in-progress values.
struct cs_erase_entry {
    card_region* Handle;
    u8 State;
    u32 Size;
    u32 Offset;
    void* Optional;
};
struct cs_eraseq_hdr {
    u32 QueueEntryCnt;
    cs_erase_entry* QueueEntryArray;
};
struct cs_erase_queue {
    u16 eraseq_magic;
    card_client* handle;
    u32 count;
    cs_erase_entry* entry;
};

// The bulk-memory drivers' helper entry.
#define MTDRequestWindow 0
// Helper codes are numbered apart from cs_service. MTDRequestWindow is 0, which CardServices would
// take as AccessConfigurationRegister, so these go to MTDHelperEntry alone.
#define MTDModifyWindow 1
#define MTDReleaseWindow 2
#define MTDSetVpp 3
#define MTDRDYMask 4
struct cs_mtd_mod_win {
    u32 Attributes;
    u32 AccessSpeed;
    u32 CardOffset;
};
struct cs_mtd_vpp {
    u8 Vpp1, Vpp2;
};
struct cs_mtd_rdy {
    u32 Mask;
};

int pcmcia_get_first_region(card_client* handle, cs_region_info* rgn);
int pcmcia_get_next_region(card_client* handle, cs_region_info* rgn);
int pcmcia_bind_mtd(cs_mtd_bind* req);
int pcmcia_register_mtd(card_client* handle, cs_mtd_reg* reg);
int pcmcia_open_memory(card_client** handle, cs_open_mem* open, card_region** mh);
int pcmcia_close_memory(card_region* mh);
int pcmcia_copy_memory(card_region* mh);
int pcmcia_read_memory(card_region* mh, cs_mem_op* req, void* buf);
int pcmcia_write_memory(card_region* mh, cs_mem_op* req, void* buf);
int pcmcia_register_erase_queue(card_client** handle, cs_eraseq_hdr* header, cs_erase_queue** qh);
int pcmcia_deregister_erase_queue(cs_erase_queue* eraseq);
int pcmcia_check_erase_queue(cs_erase_queue* eraseq);
extern "C" int MTDHelperEntry(int func, void* a1, void* a2);
// Builds one region list from the card information (the list runs
// backwards: the last device first); frees one.
void cs_build_region_list(card_client* handle, int attr, card_region** list);
// Takes the address of the list head, so the socket's own pointer can be cleared along with the
// regions.
void cs_free_region_list(card_region** list);
// At card removal: the regions go, and erases still waiting fail.
void cs_free_regions(card_socket* s);
// A bulk-memory driver going away leaves its regions without a driver.
void cs_forget_mtd(card_client* handle);

#endif
