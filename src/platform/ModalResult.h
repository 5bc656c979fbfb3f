#pragma once

// What a modal window's loop returns: OK only for a completed task, Cancel for every other way
// of leaving it.
enum ModalResult : int { mrNone = 0, mrOk = 1, mrCancel = 2 };
