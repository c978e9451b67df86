// The saved layout of a disk: every disk keeps, beside its current holder
// tree, a saved tree that stands for the layout before the pending edits.
// The façade saves all layouts before trial edits and restores them after;
// the refresh (refresh.h) compares and reconciles the two records.
#pragma once

#include <cstdint>

class da_computer;
class stddisk;
struct HolderList;

// True when walks over the current and the saved record list the same
// partitions (first sector, sector count, number under numbering 0), tables
// and extended links left out.
bool LayoutsEqual(stddisk* disk);
// A dynamic disk's list returns to its saved copy: holders whose id is still
// wanted stay (with their volumes), the others go, missing ones come back as
// clones of the saved holders in id order, and free space is the saved one.
void RestoreDynamicLayout(HolderList& current, HolderList& saved);

// The current layout of every disk of the computer becomes its saved one: a
// dynamic disk's saved list becomes a copy of its current list, any other
// disk whose current and saved records both hold a table copies its tree.
void SaveDiskLayouts(da_computer* computer);
// Every such disk of the computer returns to its saved layout in the model;
// nothing is written.
void RestoreDiskLayouts(da_computer* computer);
// The same for every present computer of the global list, then the saved
// free space of every present disk.
void SaveAllDiskLayouts();
void RestoreAllDiskLayouts();

// Whole-model passes of the layers above.
// Clears the user mark of every holder of every disk, and of every disk.
void ClearAllHolderMarks();
// Every disk of the model drops the data it keeps of its sectors, so that the
// next reads see the disk as it is now (after writes that went around the
// model, or before the model is read again).
void ResetAllDisks();
// Rebuilds the holder lists of every computer from what the model holds,
// writing nothing.
void RescanComputerHolders();
