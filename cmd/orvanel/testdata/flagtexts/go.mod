module flagtexts

go 1.22
