"""Station tables and output formats: reading rows, streaming stations, the
writers of each format, outputs put in place atomically, and plots of factors."""
