// The one source of the targets that build the precompiled headers
// (cmake/orvanel.cmake); the headers are all it holds.
