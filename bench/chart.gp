# ns per visit per implementation, one bar group per workload.
# gnuplot -e "datafile='...'; outfile='...'" chart.gp
set terminal svg size 760,420 dynamic noenhanced font "sans,12" background "white"
set output outfile
set title "Dispatch cost per visit, g++ (median, lower is better)"
set ylabel "ns per visit"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set key top left
set grid ytics
set yrange [0:*]
set datafile separator "\t"
plot datafile using 2:xtic(1) title columnheader(2) lc rgb "#4477aa", \
     '' using 3 title columnheader(3) lc rgb "#ee7733"
