// The card database: which driver a card needs, by its version strings,
// its manufacturer and card codes or a string in one of its tuples, and
// failing those by its function code. The first matching entry wins.
#include <tamro/string.h>

#include <tamro/ds.h>

// Picks the driver for a card by walking constant tables against the identity collected in a
// card_ids. The tables of version strings, manufacturer and card codes, and tuple strings are tied
// to entries of this driver array by card_db_rows, and card_db_funcs adds a fallback by function
// code. card_db_match walks the rows in order and returns a pointer into this array plus the
// entry's printable name. Rows and fallbacks refer to drivers by index, so inserting or moving an
// entry here means renumbering them.
card_db_driver card_db_drivers[14] = {
    {1, {"ide_cs"}, {0}, 0},         {1, {"3c574_cs"}, {0}, 0},    {1, {"3c589_cs"}, {0}, 0},
    {1, {"aironet4500_cs"}, {0}, 0}, {1, {"com20020_cs"}, {0}, 0}, {1, {"fmvj18x_cs"}, {0}, 0},
    {1, {"netwave_cs"}, {0}, 0},     {1, {"nmclan_cs"}, {0}, 0},   {1, {"pcnet_cs"}, {0}, 0},
    {1, {"ray_cs"}, {0}, 0},         {1, {"smc91c92_cs"}, {0}, 0}, {1, {"wavelan_cs"}, {0}, 0},
    {1, {"xirc2ps_cs"}, {0}, 0},     {1, {"serial_cs"}, {0}, 0},
};

namespace {

// ide_cs
const card_db_vers row1[] = {
    {"ACE DoubleFlash 20MB", 2, {"ACE", "DoubleFlash 20MB"}},
    {"Argosy EIDE CD-ROM", 2, {"Argosy", "EIDE CD-ROM"}},
    {"Caravelle CD-36N/CD-36E CD-ROM", 2, {"Caravelle", "CD-36N/CD-36E CD-ROM"}},
    {"CNF CARDport CD-ROM", 2, {"CNF", "CARDport CD-ROM"}},
    {"Creative Technology CD-ROM", 2, {"Creative", "Technology CD-ROM"}},
    {"Digital Mobile Media CD-ROM", 2, {"Digital", "Mobile Media CD-ROM"}},
    {"EXP CD940 CD-ROM", 2, {"EXP", "CD940 CD-ROM"}},
    {"EXP Traveler 620 CD-ROM", 2, {"EXP", "Traveler 620 CD-ROM"}},
    {"Freecom IQ-drive", 2, {"Freecom", "IQ-drive"}},
    {"Generic ATAPI CD-ROM", 2, {"PCMCIA", "CD-ROM"}},
    {"IO DATA CDP-TX/PCIDE", 2, {"IO", "DATA CDP-TX/PCIDE"}},
    {"IO DATA PCIDE II", 2, {"IO", "DATA PCIDE II"}},
    {"IO DATA CBIDE", 2, {"IO", "DATA CBIDE"}},
    {"MCD601p CD-ROM", 2, {"MCD601p", "CD-ROM"}},
    {"Ninja ATA", 2, {"Ninja", "ATA"}},
    {"Simple Tech Compact Flash", 1, {"STI Flash"}},
};
// ide_cs
const card_db_manfid row2[] = {
    {"IBM Max Portable CD-ROM", 0x00A4, 0x002D},
};
// 3c574_cs
const card_db_manfid row3[] = {
    {"3Com 572/574 Fast Ethernet", 0x7030, 0x0001},
};
// 3c589_cs
const card_db_vers row4[] = {
    {"Farallon ENet", 2, {"Farallon", "ENet"}},
};
// 3c589_cs
const card_db_manfid row5[] = {
    {"3Com 589 Ethernet", 0x7050, 0x0001},
};
// aironet4500_cs
const card_db_manfid row6[] = {
    {"Aironet PC4500", 0x7060, 0x0001},
    {"Aironet PC4800", 0x7060, 0x0002},
};
// fmvj18x_cs
const card_db_vers row7[] = {
    {"CONTEC Ethernet", 2, {"CONTEC", "Ethernet"}},
    {"Eiger Labs EPX-10BT Ethernet", 2, {"Eiger", "Labs EPX-10BT Ethernet"}},
    {"Eiger Labs EPX-ET 10BT Ethernet", 2, {"Eiger", "Labs EPX-ET 10BT Ethernet"}},
    {"Fujitsu FMV-J181 Ethernet", 2, {"Fujitsu", "FMV-J181 Ethernet"}},
    {"Fujitsu FMV-1080 Ethernet", 2, {"Fujitsu", "FMV-1080 Ethernet"}},
    {"Fujitsu FMV-J182 Ethernet", 2, {"Fujitsu", "FMV-J182 Ethernet"}},
    {"Fujitsu Towa LA501 Ethernet", 2, {"Fujitsu", "Towa LA501 Ethernet"}},
    {"Hitachi HT-4840-11 Ethernet", 2, {"Hitachi", "HT-4840-11 Ethernet"}},
    {"NextCom NC5310 Ethernet", 2, {"NextCom", "NC5310 Ethernet"}},
    {"Novell Eagle 200T Ethernet", 2, {"Novell", "Eagle 200T Ethernet"}},
    {"RATOC Ethernet", 2, {"RATOC", "Ethernet"}},
    {"RATOC REX-R280 Ethernet", 2, {"RATOC", "REX-R280 Ethernet"}},
    {"TDK LAC-CD02x Ethernet", 2, {"TDK", "LAC-CD02x Ethernet"}},
};
// fmvj18x_cs
const card_db_manfid row8[] = {
    {"Eagle NE200 Ethernet", 0x7080, 0x0001},
};
// netwave_cs
const card_db_vers row9[] = {
    {"Xircom CreditCard Netwave", 2, {"Xircom", "CreditCard Netwave"}},
};
// nmclan_cs
const card_db_vers row10[] = {
    {"New Media Ethernet", 2, {"New", "Media Ethernet"}},
};
// pcnet_cs
const card_db_vers row11[] = {
    {"2412LAN Ethernet", 2, {"2412LAN", "Ethernet"}},
    {"Accton EN2212 Ethernet", 2, {"Accton", "EN2212 Ethernet"}},
    {"Accton EN2216 Ethernet", 2, {"Accton", "EN2216 Ethernet"}},
    {"Accton UE2212 Ethernet", 2, {"Accton", "UE2212 Ethernet"}},
    {"Accton UE2216 Ethernet", 2, {"Accton", "UE2216 Ethernet"}},
    {"AmbiCom AMB8002 Ethernet", 2, {"AmbiCom", "AMB8002 Ethernet"}},
    {"AmbiCom AMB8002T Ethernet", 2, {"AmbiCom", "AMB8002T Ethernet"}},
    {"AmbiCom AMB8010 Ethernet", 2, {"AmbiCom", "AMB8010 Ethernet"}},
    {"AnyCom ECO Ethernet", 2, {"AnyCom", "ECO Ethernet"}},
    {"Argosy EN210 Ethernet", 2, {"Argosy", "EN210 Ethernet"}},
    {"Asante FriendlyNet Ethernet", 2, {"Asante", "FriendlyNet Ethernet"}},
    {"Billionton LNT-10TB", 2, {"Billionton", "LNT-10TB"}},
    {"Billionton LNT-10TN", 2, {"Billionton", "LNT-10TN"}},
    {"California Access Ethernet", 2, {"California", "Access Ethernet"}},
    {"CeLAN Ethernet", 2, {"CeLAN", "Ethernet"}},
    {"CentreCOM LA-PCM V2 Ethernet", 2, {"CentreCOM", "LA-PCM V2 Ethernet"}},
    {"CNet CN30BC Ethernet", 2, {"CNet", "CN30BC Ethernet"}},
    {"CNet CN40BC Ethernet", 2, {"CNet", "CN40BC Ethernet"}},
    {"COMPU-SHACK BASEline Ethernet", 2, {"COMPU-SHACK", "BASEline Ethernet"}},
    {"Corega PCC-T Ethernet", 2, {"Corega", "PCC-T Ethernet"}},
    {"Corega PCC-T Ethernet", 2, {"Corega", "PCC-T Ethernet"}},
    {"Corega PCC-T Ethernet", 2, {"Corega", "PCC-T Ethernet"}},
    {"Corega PCM-T Ethernet", 2, {"Corega", "PCM-T Ethernet"}},
    {"CyQ've 10baseT Ethernet", 2, {"CyQ've", "10baseT Ethernet"}},
    {"CyQ've ELA-010 Ethernet", 2, {"CyQ've", "ELA-010 Ethernet"}},
    {"Danpex EN-6200P2 Ethernet", 2, {"Danpex", "EN-6200P2 Ethernet"}},
    {"DataTrek NetCard Ethernet", 2, {"DataTrek", "NetCard Ethernet"}},
    {"Dayna Commnunications CommuniCard E Ethernet", 2, {"Dayna", "Commnunications CommuniCard E Ethernet"}},
    {"Digital DEPCM-BA Ethernet", 2, {"Digital", "DEPCM-BA Ethernet"}},
    {"Digital PCP78-AC Ethernet", 2, {"Digital", "PCP78-AC Ethernet"}},
    {"D-Link DE-650 Ethernet", 2, {"D-Link", "DE-650 Ethernet"}},
    {"D-Link DFE-650 Ethernet", 2, {"D-Link", "DFE-650 Ethernet"}},
    {"D-Link DE-660 Ethernet", 2, {"D-Link", "DE-660 Ethernet"}},
    {"DynaLink L10C Ethernet", 2, {"DynaLink", "L10C Ethernet"}},
    {"E2000 NE2000-Compatible Ethernet", 2, {"E2000", "NE2000-Compatible Ethernet"}},
    {"Edimax Ethernet Combo", 2, {"Edimax", "Ethernet Combo"}},
    {"EFA 207 Ethernet", 2, {"EFA", "207 Ethernet"}},
    {"Eiger Labs EPX-ET10T2 Ethernet", 2, {"Eiger", "Labs EPX-ET10T2 Ethernet"}},
    {"Eiger Labs EPX-ET10BT Ethernet", 2, {"Eiger", "Labs EPX-ET10BT Ethernet"}},
    {"ELECOM Laneed LD-CDF", 2, {"ELECOM", "Laneed LD-CDF"}},
    {"EZLink 4109 Ethernet", 2, {"EZLink", "4109 Ethernet"}},
    {"EP-210 Ethernet", 2, {"EP-210", "Ethernet"}},
    {"EP-210 Ethernet", 2, {"EP-210", "Ethernet"}},
    {"EP-220 Ethernet", 2, {"EP-220", "Ethernet"}},
    {"Epson EEN10B Ethernet", 2, {"Epson", "EEN10B Ethernet"}},
    {"Grey Cell GCS2000 Ethernet", 2, {"Grey", "Cell GCS2000 Ethernet"}},
    {"Grey Cell GCS2220 Ethernet", 2, {"Grey", "Cell GCS2220 Ethernet"}},
    {"GVC NIC-2000P Ethernet", 2, {"GVC", "NIC-2000P Ethernet"}},
    {"GVC NIC-2000P Ethernet", 2, {"GVC", "NIC-2000P Ethernet"}},
    {"Hypertec EP401 Ethernet", 3, {"Hypertec", "*", "EP401"}},
    {"IBM Credit Card Ethernet", 2, {"IBM", "Credit Card Ethernet"}},
    {"IC-Card Ethernet", 2, {"IC-Card", "Ethernet"}},
    {"IC-Card Plus Ethernet", 2, {"IC-Card", "Plus Ethernet"}},
    {"Kansai KLA-PCM/T Ethernet", 2, {"Kansai", "KLA-PCM/T Ethernet"}},
    {"Katron PE-520 Ethernet", 2, {"Katron", "PE-520 Ethernet"}},
    {"KingMax Technology Ethernet", 2, {"KingMax", "Technology Ethernet"}},
    {"KingMax Technology Ethernet", 2, {"KingMax", "Technology Ethernet"}},
    {"KingMax Technology Ethernet", 2, {"KingMax", "Technology Ethernet"}},
    {"Kingston KNE-PCM/x Ethernet", 2, {"Kingston", "KNE-PCM/x Ethernet"}},
    {"Kingston KNE-PC2 Ethernet", 2, {"Kingston", "KNE-PC2 Ethernet"}},
    {"KTI PE-520 Plus Ethernet", 2, {"KTI", "PE-520 Plus Ethernet"}},
    {"Linksys Ethernet", 2, {"Linksys", "Ethernet"}},
    {"Linksys Ethernet", 2, {"Linksys", "Ethernet"}},
    {"Linksys Ethernet", 2, {"Linksys", "Ethernet"}},
    {"Longshine ShineNet LCS-8534 Ethernet", 2, {"Longshine", "ShineNet LCS-8534 Ethernet"}},
    {"Longshine ShineNet LCS-8534 Ethernet", 2, {"Longshine", "ShineNet LCS-8534 Ethernet"}},
    {"Logitec LPM-LN10BA Ethernet", 2, {"Logitec", "LPM-LN10BA Ethernet"}},
    {"Logitec LPM-LN20T Ethernet", 2, {"Logitec", "LPM-LN20T Ethernet"}},
    {"MACNICA Ethernet", 2, {"MACNICA", "Ethernet"}},
    {"Maxtech PCN2000 Ethernet", 2, {"Maxtech", "PCN2000 Ethernet"}},
    {"Microdyne NE4200 Ethernet", 2, {"Microdyne", "NE4200 Ethernet"}},
    {"Midori LT-PCMT Ethernet", 2, {"Midori", "LT-PCMT Ethernet"}},
    {"National Semiconductor InfoMover 4100 Ethernet", 2, {"National", "Semiconductor InfoMover 4100 Ethernet"}},
    {"National Semiconductor InfoMover NE4100 Ethernet", 2, {"National", "Semiconductor InfoMover NE4100 Ethernet"}},
    {"NEC PC-9801N-J12 Ethernet", 2, {"NEC", "PC-9801N-J12 Ethernet"}},
    {"NE2000 Compatible Ethernet", 2, {"PCMCIA", "Ethernet"}},
    {"NE2000 Compatible Ethernet", 2, {"NE2000", "Compatible Ethernet"}},
    {"NE2000 Compatible Ethernet", 2, {"NE2000", "Compatible Ethernet"}},
    {"NE2000 Compatible Ethernet", 2, {"NE2000", "Compatible Ethernet"}},
    {"NDC Instant-Link Ethernet", 2, {"NDC", "Instant-Link Ethernet"}},
    {"IO DATA PCLA/T Ethernet", 2, {"IO", "DATA PCLA/T Ethernet"}},
    {"IO DATA PCLA/TE Ethernet", 2, {"IO", "DATA PCLA/TE Ethernet"}},
    {"Panasonic CF-VEL211 Ethernet", 2, {"Panasonic", "CF-VEL211 Ethernet"}},
    {"PreMax PE-200 Ethernet", 2, {"PreMax", "PE-200 Ethernet"}},
    {"Psion Gold Card Ethernet", 2, {"Psion", "Gold Card Ethernet"}},
    {"Relia RE2408T Ethernet", 2, {"Relia", "RE2408T Ethernet"}},
    {"Reliasys 2400A Ethernet", 2, {"Reliasys", "2400A Ethernet"}},
    {"RPTI EP400 Ethernet", 2, {"RPTI", "EP400 Ethernet"}},
    {"RPTI EP400 Ethernet", 2, {"RPTI", "EP400 Ethernet"}},
    {"RPTI EP401 Ethernet", 2, {"RPTI", "EP401 Ethernet"}},
    {"RPTI 1625B Ethernet", 2, {"RPTI", "1625B Ethernet"}},
    {"SCM Ethernet Combo", 2, {"SCM", "Ethernet Combo"}},
    {"Sky Link Express", 2, {"Sky", "Link Express"}},
    {"SMC EZCard-10 Ethernet", 2, {"SMC", "EZCard-10 Ethernet"}},
    {"Socket EA Ethernet", 2, {"Socket", "EA Ethernet"}},
    {"Socket EA Ethernet", 2, {"Socket", "EA Ethernet"}},
    {"SuperSocket Ethernet", 2, {"SuperSocket", "Ethernet"}},
    {"Surecom Ethernet", 2, {"Surecom", "Ethernet"}},
    {"Abocom LinkMate FE1000 Fast Ethernet", 2, {"Abocom", "LinkMate FE1000 Fast Ethernet"}},
    {"AnyCom ECO 10/100 Fast Ethernet", 2, {"AnyCom", "ECO 10/100 Fast Ethernet"}},
    {"COMPU-SHACK FASTline 10/100 Fast Ethernet", 2, {"COMPU-SHACK", "FASTline 10/100 Fast Ethernet"}},
    {"Corega PCC-TX Fast Ethernet", 2, {"Corega", "PCC-TX Fast Ethernet"}},
    {"D-Link Fast Ethernet", 2, {"D-Link", "Fast Ethernet"}},
    {"IO DATA PCET/TX Fast Ethernet", 2, {"IO", "DATA PCET/TX Fast Ethernet"}},
    {"Laneed LD-10/100CD Fast Ethernet", 2, {"Laneed", "LD-10/100CD Fast Ethernet"}},
    {"Linksys EtherFast 10/100 Fast Ethernet", 2, {"Linksys", "EtherFast 10/100 Fast Ethernet"}},
    {"Logitec LPM-LN100TX Fast Ethernet", 2, {"Logitec", "LPM-LN100TX Fast Ethernet"}},
    {"Melco LPC2-TX Fast Ethernet", 2, {"Melco", "LPC2-TX Fast Ethernet"}},
    {"Microcom C.E. Travel Card 10/100 Fast Ethernet", 2, {"Microcom", "C.E. Travel Card 10/100 Fast Ethernet"}},
    {"NetGear FA410TXC Fast Ethernet", 2, {"NetGear", "FA410TXC Fast Ethernet"}},
    {"NE2000 Compatible Fast Ethernet", 2, {"NE2000", "Compatible Fast Ethernet"}},
    {"NE2000 Compatible Fast Ethernet", 2, {"NE2000", "Compatible Fast Ethernet"}},
    {"Planex FNW-3600T Fast Ethernet", 2, {"Planex", "FNW-3600T Fast Ethernet"}},
};
// pcnet_cs
const card_db_manfid row12[] = {
    {"Allied Telesis LA-PCM Ethernet", 0x70C0, 0x0001},
    {"Connectware LANdingGear Ethernet", 0x70C0, 0x0002},
    {"KTI ETHER-C16 Fast ethernet", 0x70C0, 0x0003},
    {"Melco LPC2-T Ethernet", 0x70C0, 0x0004},
    {"New Media LanSurfer", 0x70C0, 0x0005},
    {"NE2000 Compatible Ethernet", 0x70C0, 0x0006},
    {"Socket LP-E Ethernet", 0x70C0, 0x0007},
    {"Socket LP-E CF+ Ethernet", 0x70C0, 0x0008},
};
// pcnet_cs
const card_db_tuple row13[] = {
    {"D-Link DE-650 Ethernet", 0x40, 9, "D-Link PC Ethernet Card"},
    {"Linksys Ethernet", 0x40, 9, "Linksys"},
};
// ray_cs
const card_db_manfid row14[] = {
    {"RayLink PC Card WLAN Adapter", 0x70E0, 0x0001},
};
// smc91c92_cs
const card_db_vers row15[] = {
    {"Megahertz CC10BT/2 Ethernet", 2, {"Megahertz", "CC10BT/2 Ethernet"}},
    {"New Media BASICS Ethernet", 2, {"New", "Media BASICS Ethernet"}},
    {"Ositech Four of Diamonds Ethernet", 2, {"Ositech", "Four of Diamonds Ethernet"}},
    {"SMC EtherEZ Ethernet", 2, {"SMC", "EtherEZ Ethernet"}},
    {"Argosy EN220 Fast Ethernet", 2, {"Argosy", "EN220 Fast Ethernet"}},
    {"Dynalink L100C Fast Ethernet", 2, {"Dynalink", "L100C Fast Ethernet"}},
    {"Farallon Enet", 2, {"Farallon", "Enet"}},
    {"Melco/SMC LPC-TX Fast Ethernet", 2, {"Melco/SMC", "LPC-TX Fast Ethernet"}},
    {"Ositech Seven of Diamonds Fast Ethernet", 2, {"Ositech", "Seven of Diamonds Fast Ethernet"}},
};
// wavelan_cs
const card_db_vers row16[] = {
    {"AT&T WaveLAN Adapter", 2, {"AT&T", "WaveLAN Adapter"}},
    {"Digital RoamAbout/DS", 2, {"Digital", "RoamAbout/DS"}},
    {"Lucent Technologies WaveLAN Adapter", 2, {"Lucent", "Technologies WaveLAN Adapter"}},
    {"NCR WaveLAN Adapter", 2, {"NCR", "WaveLAN Adapter"}},
    {"NCR WaveLAN/IEEE Adapter", 2, {"NCR", "WaveLAN/IEEE Adapter"}},
};
// xirc2ps_cs
const card_db_vers row17[] = {
    {"Compaq Ethernet", 2, {"Compaq", "Ethernet"}},
    {"Compaq Netelligent 10/100 Ethernet", 2, {"Compaq", "Netelligent 10/100 Ethernet"}},
    {"Xircom IIps Ethernet", 2, {"Xircom", "IIps Ethernet"}},
    {"Xircom RE-10 Ethernet", 2, {"Xircom", "RE-10 Ethernet"}},
    {"Intel EtherExpress PRO/100", 2, {"Intel", "EtherExpress PRO/100"}},
    {"Toshiba Advanced Network Fast Ethernet", 2, {"Toshiba", "Advanced Network Fast Ethernet"}},
    {"Toshiba 10/100 Fast Ethernet", 2, {"Toshiba", "10/100 Fast Ethernet"}},
    {"Xircom CE3-10/100 Fast Ethernet", 2, {"Xircom", "CE3-10/100 Fast Ethernet"}},
};
// xirc2ps_cs
const card_db_manfid row18[] = {
    {"Accton Fast EtherCard-16", 0x7120, 0x0001},
};
// serial_cs
const card_db_vers row19[] = {
    {"Angia Fax/Modem", 2, {"Angia", "Fax/Modem"}},
    {"Cirrus Logic 14.4K Fax Modem", 2, {"Cirrus", "Logic 14.4K Fax Modem"}},
    {"Compaq 28.8K Modem", 2, {"Compaq", "28.8K Modem"}},
    {"Compaq 33.6K Modem", 2, {"Compaq", "33.6K Modem"}},
    {"Dr. Neuhaus 14.4K FURY Card", 2, {"Dr.", "Neuhaus 14.4K FURY Card"}},
    {"E.TECH Bullet 33.6K Modem", 2, {"E.TECH", "Bullet 33.6K Modem"}},
    {"Gateway 2000 TelePath Fax Modem", 2, {"Gateway", "2000 TelePath Fax Modem"}},
    {"Intel-compatible Modem", 2, {"Intel-compatible", "Modem"}},
    {"Macronix Fax/Modem", 2, {"Macronix", "Fax/Modem"}},
    {"Megahertz PCMCIA Modem", 2, {"Megahertz", "PCMCIA Modem"}},
    {"Megahertz V.34 Modem", 2, {"Megahertz", "V.34 Modem"}},
    {"MultiTech MultiModem", 2, {"MultiTech", "MultiModem"}},
    {"MultiTech V.34 Modem", 2, {"MultiTech", "V.34 Modem"}},
    {"MultiTech MT5634ZLX", 2, {"MultiTech", "MT5634ZLX"}},
    {"Toshiba T144PF Modem", 2, {"Toshiba", "T144PF Modem"}},
    {"Advantech COMpad-32/85", 2, {"Advantech", "COMpad-32/85"}},
    {"Advantech COMpad-32/85", 2, {"Advantech", "COMpad-32/85"}},
    {"Argosy Dual Serial I/O", 2, {"Argosy", "Dual Serial I/O"}},
    {"Computerboards PCM-COM422", 2, {"Computerboards", "PCM-COM422"}},
    {"Fujitsu FMV-JMD711", 2, {"Fujitsu", "FMV-JMD711"}},
    {"IOTech Dual RS-232", 2, {"IOTech", "Dual RS-232"}},
    {"Quatech Dual RS-232", 2, {"Quatech", "Dual RS-232"}},
};
// serial_cs
const card_db_manfid row20[] = {
    {"National Instruments PCMCIA-232", 0x7140, 0x0001},
    {"National Instruments PCMCIA-232/2", 0x7140, 0x0002},
    {"National Instruments PCMCIA-485", 0x7140, 0x0003},
    {"National Instruments PCMCIA-485/2", 0x7140, 0x0004},
    {"National Instruments PCMCIA-232/4", 0x7140, 0x0005},
    {"Omega Engineering QSP-100", 0x7140, 0x0006},
    {"Quatech Quad RS-232", 0x7140, 0x0007},
    {"Silicom 2S100 Dual Serial", 0x7140, 0x0008},
    {"Socket Communications Dual RS-232", 0x7140, 0x0009},
};

} // namespace

// Each row gives the kind of its table, the table, its length and the driver. The table is an
// untyped pointer, so kind must agree with the array's real type, or card_db_match reads it
// through the wrong structure. The lengths are written by hand and must follow the arrays: row11
// has 113 entries, and a larger figure would read past its end while a smaller one would hide the
// last cards. The last row has kind 0, which ends the walk, so it must stay last and no real row
// may use 0.
const card_db_row card_db_rows[] = {
    {DB_VERS, row1, 16, &card_db_drivers[0]},
    {DB_MANFID, row2, 1, &card_db_drivers[0]},
    {DB_MANFID, row3, 1, &card_db_drivers[1]},
    {DB_VERS, row4, 1, &card_db_drivers[2]},
    {DB_MANFID, row5, 1, &card_db_drivers[2]},
    {DB_MANFID, row6, 2, &card_db_drivers[3]},
    {DB_VERS, row7, 13, &card_db_drivers[5]},
    {DB_MANFID, row8, 1, &card_db_drivers[5]},
    {DB_VERS, row9, 1, &card_db_drivers[6]},
    {DB_VERS, row10, 1, &card_db_drivers[7]},
    {DB_VERS, row11, 113, &card_db_drivers[8]},
    {DB_MANFID, row12, 8, &card_db_drivers[8]},
    {DB_TUPLE, row13, 2, &card_db_drivers[8]},
    {DB_MANFID, row14, 1, &card_db_drivers[9]},
    {DB_VERS, row15, 9, &card_db_drivers[10]},
    {DB_VERS, row16, 5, &card_db_drivers[11]},
    {DB_VERS, row17, 8, &card_db_drivers[12]},
    {DB_MANFID, row18, 1, &card_db_drivers[12]},
    {DB_VERS, row19, 22, &card_db_drivers[13]},
    {DB_MANFID, row20, 9, &card_db_drivers[13]},
    {0, nullptr, 0, nullptr},
};

// Fallbacks for cards that no row names: function code 2 leads to serial_cs and 4 to ide_cs. They
// are consulted after the whole row table, so a card with function code 2 that also matches an
// entry of row15 gets smc91c92_cs and not serial_cs.
const card_db_func card_db_funcs[2] = {
    {"Serial or Modem", 2, &card_db_drivers[13]},
    {"ATA/IDE Fixed Disk", 4, &card_db_drivers[0]},
};

namespace {

// Compares the entry's strings with the card's, position by position, and the first mismatch
// decides. Only the entry's ns strings are looked at, so a card may carry more: the one-string
// entry "STI Flash" fits any card whose first string is exactly that. The reverse does not hold,
// as a card with the single string "Ninja" fails the entry "Ninja", "ATA" at its second position.
bool vers_match(const card_db_vers& e, const card_ids* ids)
{
    // Without version strings no entry may match; this also keeps an entry made up only of
    // wildcards from matching such a card.
    if (!ids->have_vers)
        return false;
    for (u32 d = 0; d < e.ns; d++) {
        // A star accepts whatever stands at that position, even a string the card lacks. The
        // Hypertec entry uses it in the middle: the first string must be "Hypertec" and the third
        // "EP401", while the second may be anything.
        if (strcmp(e.str[d], "*") == 0)
            continue;
        // The count and the null test come before strcmp, which needs a real string. The
        // comparison is exact and minds case: "Farallon", "ENet" leads to 3c589_cs, while
        // "Farallon", "Enet" leads to smc91c92_cs.
        if (d >= ids->ns || !ids->vers[d] || strcmp(e.str[d], ids->vers[d]) != 0)
            return false;
    }
    // Reached when each position was equal or a wildcard.
    return true;
}

} // namespace

// Returns the driver for the card and sets *name to the matching entry's text, or returns null and
// leaves *name as it was. ids and name must both be valid pointers. The name belongs to the
// constant tables and must not be freed, and the driver is a shared, writable entry of
// card_db_drivers, so different cards can get the same pointer. For example, manufacturer 0x7140
// with card code 0x0004, on a card that no earlier row matches, reaches the fourth entry of row20
// and gives "National Instruments PCMCIA-485/2" with serial_cs.
card_db_driver* card_db_match(const card_ids* ids, const char** name)
{
    // Row order is the priority, whatever the kind: a manufacturer match in row3 beats a version
    // match in row7, because row3 stands earlier. A new row that overlaps an old one therefore has
    // to be placed with care.
    for (const card_db_row* row = card_db_rows; row->kind; row++) {
        // Entries are tried from the top as well, so where a table repeats the same strings, as
        // row11 does for "Corega", "PCC-T Ethernet", the first copy answers.
        for (u32 i = 0; i < row->count; i++) {
            // Stays null unless this entry matches, and so serves as the match flag for all three
            // kinds.
            const char* n = nullptr;
            if (row->kind == DB_VERS) {
                const card_db_vers& e = ((const card_db_vers*)row->ids)[i];
                if (vers_match(e, ids))
                    n = e.name;
            } else if (row->kind == DB_MANFID) {
                const card_db_manfid& e = ((const card_db_manfid*)row->ids)[i];
                // Both codes must agree, as neither is enough alone: 0x7060 with 0x0001 is the
                // PC4500 and with 0x0002 the PC4800. have_manfid is tested first, so codes that
                // were never read from the card are not compared.
                if (ids->have_manfid && e.manf == ids->manf && e.card == ids->card)
                    n = e.name;
            } else {
                // Any kind other than the first two is handled as a tuple row, so a further kind
                // would need its own branch before this one.
                const card_db_tuple& e = ((const card_db_tuple*)row->ids)[i];
                char buf[64];
                // The length leaves out the closing zero, so just the visible characters are read
                // and compared: 7 for "Linksys" and 23 for "D-Link PC Ethernet Card".
                unsigned int len = strlen(e.str);
                // The length is checked before the read, so at most the 64 bytes of buf are asked
                // for. The callback is optional, and a null one counts like a failed read. The
                // break leaves only the loop over this row's entries; the search then goes on with
                // the next row.
                if (len > sizeof(buf) || !ids->read_tuple || !ids->read_tuple(ids->ctx, e.code, e.offset, buf, len))
                    break; // an absent tuple ends the row
                // memcmp is used because buf has no closing zero. It compares just len bytes, so
                // the card's text may go on after them: "Linksys" at offset 9 matches whatever
                // follows it there.
                if (memcmp(buf, e.str, len) == 0)
                    n = e.name;
            }
            // The first hit ends the whole search at once, so later rows and the function code are
            // not looked at.
            if (n) {
                *name = n;
                // The driver comes from the row and not from the entry, so all cards in one table
                // share it; a card that needs another driver belongs in another table.
                return row->driver;
            }
        }
    }
    // Reached only when no row matched. The function code tells the general type of card and not
    // its make, so the name given is just as general: an unlisted card with code 2 is called
    // "Serial or Modem". have_funcid guards against comparing a code that was not read.
    if (ids->have_funcid)
        for (const card_db_func& f : card_db_funcs)
            if (f.func == ids->func) {
                *name = f.name;
                return f.driver;
            }
    // Null means that neither the rows nor the function codes fit, for instance a card with
    // unknown strings and function code 5. The caller must test for it before using the driver,
    // and must not read *name then unless it set a value itself.
    return nullptr;
}
