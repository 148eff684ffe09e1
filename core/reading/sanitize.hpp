// The allow-list sanitiser every piece of stored reading HTML goes through.
//
// The reading allow-list keeps 79 elements with a few attributes each;
// script and style go with their content, comments go, every other element
// is unwrapped (its content stays in its place). URL-valued attributes (href,
// src, poster, cite) keep relative addresses as written and absolute ones only
// with one of 25 schemes, judged after the URL standard's clean-up (C0 controls
// and spaces trimmed at both ends, tabs and line breaks removed), so
// "java&#9;script:" or " javascript:" are caught as a browser would read them.
// Every kept link gets rel="noopener noreferrer"; style values are cleaned by
// `filter_style`. A src or poster whose host is local or private goes (the
// web view would load it on its own). The note allow-list adds <input type
// checked disabled> for the task-list boxes of rendered notes.
//
// The output is a fixed point: sanitising it again gives the same bytes, so
// what a browser builds from it is what the allow-list passed.
#pragma once

#include <string>
#include <string_view>

namespace vorn::reading {

enum class AllowList { Reading, Note };

std::string sanitize_html(std::string_view html, AllowList list = AllowList::Reading);

// The attribute hook: a `style` attribute (name compared without ASCII case)
// gets `filter_style` of its value; every other attribute keeps its value.
std::string filter_attribute(std::string_view element, std::string_view attribute, std::string_view value);

// Splits at ";", trims, and drops a declaration that starts with "@", holds
// "url(", "expression(", "javascript:", "-moz-binding", "\\", "image-set(",
// "image(" or "cross-fade(" (ASCII case ignored), or sets position to fixed;
// the rest are joined by "; " as written.
std::string filter_style(std::string_view value);

// True when a URL-valued attribute may keep this value: relative, or absolute
// with an allowed scheme.
bool url_allowed(std::string_view value);

// True when a source the web view loads by itself (src, poster) may stay: it
// has no host of its own, or its host passes the textual check of
// `is_private_host`, read as a browser reads the value (resolved against an
// http and an https page, so scheme-relative and "http:host" forms count).
bool source_allowed(std::string_view value);

// Stored HTML as the web view gets it: every src and poster attribute that
// fails `source_allowed` removed. HTML without one comes back unchanged.
std::string drop_local_sources(std::string_view html);

}  // namespace vorn::reading
