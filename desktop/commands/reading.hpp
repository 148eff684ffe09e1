// The reading library's commands: the list and one item (reading_list,
// reading_get, reading_remove, reading_set_read, reading_progress), its
// context, notes, annotations and links (reading_update_context,
// reading_note_update, reading_annotation_upsert, reading_annotation_delete,
// reading_link_project, reading_unlink_project, reading_link_task,
// reading_unlink_task), saving links now or in the background
// (reading_add, reading_quick_add, reading_retry_parse,
// reading_resume_pending, reading_refetch, reading_import_file,
// reading_import_browser, reading_note_append), the exports
// (reading_export_article, reading_export_reference,
// reading_export_project_index) with opening what was exported
// (open_exported_file, open_exported_dir), and reading_clipboard_text.
//
// Every command decodes its arguments first, then takes a working copy of
// the managed reading::ReadingState's store; without one it is refused with
// "阅读库不可用：无法确定用户主目录". Work that waits on the network or on
// large files runs on the blocking pool.
#pragma once

namespace vorn::desktop {

class CommandTable;

void register_reading_commands(CommandTable& table);

}  // namespace vorn::desktop
