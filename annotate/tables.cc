// Tables of source files and references, with a name index beside the file table.
#include "annotate/tables.h"

// Files are appended with an id one above their deque position, so an id finds its entry by index,
// while names maps path text to the entry's address.
Tfile::Tfile(int32_t file_id, std::string_view path, std::unique_ptr<Tsource> source)
    : id(file_id), name(path), fi(std::move(source)) {}

Tfile* find_file_by_name(Ttables& t, std::string_view name) {
  const auto it = t.names.find(name);
  return it == t.names.end() ? nullptr : it->second.file;
}

Tfile* find_file_by_id(Ttables& t, int32_t id) {
  if (id < 1 || static_cast<uint32_t>(id) > t.n_files()) return nullptr;
  return &t.files[static_cast<size_t>(id) - 1];
}

Tfile& add_file(Ttables& t, std::string_view name, std::unique_ptr<Tsource> source) {
  const int32_t id = t.next_file_id;
  Tfile& f = t.files.emplace_back(id, name, std::move(source));
  ++t.next_file_id;
  // A path already in names without a file keeps its searched flag; only the file pointer is set.
  t.names[f.name].file = &f;
  return f;
}

void add_ref(Ttables& t, const Tref& ref) { t.refs.push_back(ref); }
