# Aggregate elements per second against routing threads, one line per
# implementation.
# gnuplot -e "datafile='...'; outfile='...'" threads.gp
set terminal svg size 760,420 dynamic noenhanced font "sans,12" background "white"
set output outfile
set title system("sed -n 's/^# title: //p' " . datafile)
set xlabel "routing threads"
set ylabel "million elements per second, all threads"
set xtics 1
set xrange [0.8:2.2]
set logscale y
set yrange [0.3:*]
set grid ytics
set key outside right
set datafile separator "\t"
set datafile commentschars "#"
columns = system("grep -v '^#' " . datafile . " | head -1 | awk -F'\t' '{print NF}'")
plot for [i=2:columns] datafile using 1:i with linespoints lw 2 pt 7 title columnheader(i)
