module orvalis/peershim

go 1.19
