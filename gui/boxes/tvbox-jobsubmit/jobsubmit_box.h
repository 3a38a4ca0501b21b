// The job-submission action box: the job to submit to the job-management
// server (job, parameters, working folder, queue, priority, standard
// output, time-out, start method) and whether to wait for its end (the
// server-side module tvevjob submits it for the definition's owner).
#pragma once

#include "gui/boxes/framework/box_object.h"
#include "gui/boxes/framework/page_model.h"
#include "libs/common/evdef/box_properties.h"

namespace tvbox {

class CBoxActTVSUBMIT : public CBoxWithProps<CBoxPropDLLAct, evbox::JobSubmitProps> {
 public:
  CBoxActTVSUBMIT();
  CSigDeskBoxPSheet* CreatePropSheet() override;
  bool ChkEssentiProp() override;
  bool SpreadServInfo(std::uint32_t code, std::string* text) override;

  char server[16] = {};  // the console's server, for the queue picker; not saved
};

class CBoxActTVSUBMITPPage : public CSigDeskBoxPPageBase {
 public:
  CBoxActTVSUBMITPPage();
  void LoadFromBox(CBoxPropDLL* box, CSigDeskBoxPSheet* sheet) override;
  void StoreToBox(bool commit) override;
  bool OnInitDialog() override;
  bool OnKillActive() override;
  void OnOK() override;
  void OnNotify(int id, Notify what) override;

 private:
  void EnableOutput(bool on);
  void EnableTimeout(bool on);
  void BusinessFromJob();
  bool CheckTime(int id, std::uint32_t largest);
  void Step(int delta);

  evbox::JobSubmitProps values_;
  int partner_ = 0;  // the edit the up-down control steps
};

using CBoxActTVSUBMITPSheet = CBoxPSheet<CSigDeskBoxPSheet, CBoxActTVSUBMITPPage>;

}  // namespace tvbox
