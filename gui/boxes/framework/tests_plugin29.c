/* A box library that lacks one of the thirty exports (FreeServInfo), for
 * the loader's refusal. */
#define E(name) void name(void) {}
E(ConstProp) E(DestProp) E(DispPropDialog) E(FixProp) E(CancelProp) E(FormProp) E(OpenProp) E(CopyProp)
E(GetPNameList) E(GetBoxName) E(SetBoxName) E(GetPIconIdx) E(SetPIconIdx) E(GetPErrProc) E(SetPErrProc)
E(GetPIconFName) E(SetPIconFName) E(GetOtherDataName) E(SetOtherDataName) E(FormatOtherData)
E(SpreadOtherData) E(IsOwnOtherData) E(FormatCommData) E(SpreadCommData) E(GetParamServInfo)
E(SpreadServInfo) E(ChkEssentiProp) E(GetNListNumServInfo) E(GetNListServInfo)
