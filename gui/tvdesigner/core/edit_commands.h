// The undo commands of the job-net document, one class per kind of edit.
// Each carries what it needs to go both ways: the cells it touched and, for
// boxes that leave the net (cut, delete, the boxes a paste or move
// overwrites, the moved boxes themselves), a Snapshot whose block is the
// clipboard block. The document keeps one of them (its undo stack holds
// one step), so a second undo does nothing.
#pragma once

#include <string>
#include <vector>

#include <QUndoCommand>

#include "gui/tvdesigner/core/jobnet_document.h"

namespace designer {

class EditCommand : public QUndoCommand {
 public:
  EditCommand(JobNetDocument& doc, EditKind kind, const QString& text) : QUndoCommand(text), doc_(doc), kind_(kind) {}
  EditKind kind() const { return kind_; }
  int id() const override { return static_cast<int>(kind_); }

 protected:
  jobnet::JobNetModel& model() { return doc_.model_; }
  JobNetDocument& doc_;

 private:
  EditKind kind_;
};

// A box made on a free cell.
class CreateBoxCommand : public EditCommand {
 public:
  CreateBoxCommand(JobNetDocument& doc, Cell cell, jobnet::BoxRecord record);
  void redo() override;
  void undo() override;

 private:
  Cell cell_;
  jobnet::BoxRecord record_;
};

// Boxes taken out (cut or delete), restored with their links.
class RemoveBoxesCommand : public EditCommand {
 public:
  RemoveBoxesCommand(JobNetDocument& doc, EditKind kind, const std::vector<int>& slotList);
  void redo() override;
  void undo() override;

 private:
  std::vector<Cell> cells_;
  Snapshot removed_;
};

// A block placed at a cell, over the boxes it overwrites.
class PasteCommand : public EditCommand {
 public:
  PasteCommand(JobNetDocument& doc, Block block, Cell at);
  void redo() override;
  void undo() override;

 private:
  Block block_;
  Cell at_;
  std::vector<Cell> overwrittenCells_;
  Snapshot overwritten_;
  std::vector<Cell> placed_;
};

// One link added or removed.
class LinkCommand : public EditCommand {
 public:
  LinkCommand(JobNetDocument& doc, EditKind kind, Cell predecessor, Cell successor, int linkBits);
  void redo() override;
  void undo() override;
  Cell predecessor() const { return from_; }
  Cell successor() const { return to_; }

 private:
  void Apply(bool add);
  Cell from_, to_;
  int bits_;
};

// A box's properties as its dialog left them.
class ChangeBoxCommand : public EditCommand {
 public:
  ChangeBoxCommand(JobNetDocument& doc, Cell cell, jobnet::BoxRecord before, jobnet::BoxRecord after);
  void redo() override;
  void undo() override;
  Cell cell() const { return cell_; }

 private:
  void Put(const jobnet::BoxRecord& r);
  Cell cell_;
  jobnet::BoxRecord before_, after_;
};

// The selected boxes shifted by rows and columns.
class MoveCommand : public EditCommand {
 public:
  MoveCommand(JobNetDocument& doc, const std::vector<int>& slotList, int rows, int columns);
  void redo() override;
  void undo() override;

 private:
  std::vector<Cell> from_;
  int rows_, columns_;
  Snapshot moved_;
  std::vector<Cell> overwrittenCells_;
  Snapshot overwritten_;
  std::vector<Cell> placed_;
};

// Job boxes made for dropped files.
class DropFilesCommand : public EditCommand {
 public:
  DropFilesCommand(JobNetDocument& doc, std::vector<Cell> cells, std::vector<std::string> files);
  void redo() override;
  void undo() override;

 private:
  std::vector<Cell> cells_;
  std::vector<std::string> files_;
};

}  // namespace designer
