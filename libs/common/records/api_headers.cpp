/*
 * Turns the API protocol's request and response ids into trace names. A constant table pairs ids
 * with texts, and one lookup scans it from the front until it meets the id or the closing row,
 * whose id is 0. The names are string literals, so a returned pointer stays valid for the whole
 * run and must not be freed.
 */
#include "libs/common/records/api_headers.h"

namespace common {

// The rows are not sorted by id (0x70014 stands between 0x50015 and 0x50016), so a binary search
// would not work here. Surplus rows fail to compile, while a missing one would leave a zeroed last
// slot with a null name.
const TvapiRequestName kTvapiRequestNames[kTvapiNameTableCount + 1] = {
    {0x20001, "THROWJOB"},         {0x20002, "WAITJOB"},
    {0x20003, "GETJOBSTATUS"},     {0x20004, "CONTROLJOB"},
    {0x20005, "GETCHILDJOB"},      {0x20006, "CURRENTJOBNO"},
    {0x20007, "SENDEVENENT"},      {0x20008, "RECIEVEEVENT"},
    {0x20009, "SECURITYCHK"},      {0x3000b, "GETQUEJOBDETAILE"},
    {0x4000c, "ENUMLOG"},          {0x50010, "COPYFILE"},
    {0x50012, "ENUMMACHINE"},      {0x50013, "ENUMJOBQUEUE"},
    {0x50014, "GETOPSVCCONFIG"},   {0x50015, "SETOPSVCCONFIG"},
    {0x70014, "GETSOXCONFIG"},     {0x70015, "SETSOXCONFIG"},
    {0x50016, "GETPLANSVCCONFIG"}, {0x50017, "SETPLANSVCCONFIG"},
    {0x50019, "CONTROLALLJOBS"},   {0x5001a, "ENUMRELMACHINE"},
    {0x5001b, "ADDMACHINE"},       {0x5001c, "DELMACHINE"},
    {0x5001d, "UPDMACHINE"},       {0x5001e, "ADDJOBQUEUE"},
    {0x5001f, "DELJOBQUEUE"},      {0x50020, "UPDJOBQUEUE"},
    {0x60022, "LOGON"},            {0x60023, "LOGOFF"},
    {0x60024, "GETSTDOUT"},        {0x60025, "DELSTDOUT"},
    {0x60026, "QINFO"},            {0x60028, "QJOBMOVE"},
    {0x6002a, "FREEEXCLUSIVE"},    {0x6002b, "GETUSERINFO"},
    {0x6002c, "SETUSERINFO"},      {0x6002d, "ENUMUSER"},
    {0x6002e, "ENUMGROUP"},        {0x6002f, "ADDSCHEDULE"},
    {0x60030, "DELSCHEDULE"},      {0x60031, "ENUMSCHEDULE"},
    {0x60032, "CLEARSCHEDULE"},    {0x60033, "ENUMDAYSCHEDULE"},
    {0x60034, "ADDSCHEVENT"},      {0x60035, "DELSCHEVENT"},
    {0x60036, "ENUMSCHEVENT"},     {0x60037, "CLEARSCHEVENT"},
    {0x60038, "CHANGESCHEDULE"},   {0x60039, "TRIGGERSCHEDULE"},
    {0x6003a, "CANCELSCHEDULE"},   {0x6003b, "CHANGESCHEVENT"},
    {0x6003c, "TRIGGERSCHEVENT"},  {0x6003d, "ADDCALENDAR"},
    {0x6003e, "DELCALENDAR"},      {0x6003f, "ENUMCALENDAR"},
    {0x60040, "GETPPREGINFO"},     {0x60041, "ENUMSECURITY"},
    {0x60042, "GETAUDIT"},         {0x60043, "SETAUDIT"},
    {0x60044, "GETLOADBALANCE"},   {0x60045, "SETLOADBALANCE"},
    {0x60046, "DELUSERINFO"},      {0x60047, "TUNNELING"},
    {0x60048, "GETICON"},          {0x60049, "GETSVTIME"},
    {0, "(unknown)"},
};

const char* TvapiRequestNameOf(DWORD id) {
  const DWORD masked = id & ~kTvapiResponseBit;
  const TvapiRequestName* e = kTvapiRequestNames;
  while (e->Id != 0 && e->Id != masked) ++e;
  // A hit and a miss share this return: 0 and 0x80000000 both mask to 0, match no named row and
  // stop at the closing one.
  return e->Name;
}

}  // namespace common
