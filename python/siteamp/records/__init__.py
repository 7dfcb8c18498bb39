"""Ground-motion records: amplifying them, their response spectra, record
files, their plots and the Dask form of amplify."""
