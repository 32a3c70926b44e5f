// Pipeline tests come with the service.
