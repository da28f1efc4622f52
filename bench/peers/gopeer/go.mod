module velmora/bench/peers/gopeer

go 1.19
