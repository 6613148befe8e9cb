/* Names of the chip messages, for the traces. */
#include "tmx7h.h"

/* Pairs a message number with its printable name. */
struct opcode_name {
	int id;
	const char *name;
};

/* Acknowledgements appear as their command number plus ACK_OFFSET; the command numbers themselves
   are not listed, so they get the default name. */
static const struct opcode_name opcode_names[] = {
	{0x208, "ACK_TC_FlowModify"},
	{0x21A, "ACK_xMII_Modify"},
	{0x220, "ACK_HDLC_TC_LinkModify"},
	{0x260, "ACK_PMD_CO_PortSubTypeSelect"},
	{0x264, "ACK_PMD_SpanProfileGroupConfig"},
	{0x280, "ACK_LinkControl"},
	{0x343, "ACK_HDLC_TC_LinkPMParamGet"},
	{0x360, "ACK_PMD_Reset"},
	{0x361, "ACK_PMD_Control"},
	{0x362, ">>>>>ACK_PMD_StatusGet<<<<<<"},
	{0x366, "ACK_PMD_AlarmControl"},
	{0x380, "ACK_TNL_PMD_0_Message"},
	{0x381, "ACK_TNL_PMD_1_Message"},
	{0x382, "ACK_TNL_PMD_2_Message"},
	{0x383, "ACK_TNL_PMD_3_Message"},
	{0x604, "___ALM_PMD_TC_LayerMismatch____"},
	{0x60A, "ALM_DelayMeasurementAborted"},
	{0x680, "EVT_InitializationComplete"},
	{0x688, "EVT_EOC_LinkState"},
	{0x690, "EVT_PMD_LinkState"},
	{0x691, "EVT_PMD_MultiWireMapping"},
	{0x692, "!!!!!!!!!!!EVT_PMD_MpairStatus!!!!!!!!!!!!!"},
	{0x693, "EVT_PMD_DelayCompState"},
	{0x6C0, "EVT_PMD_Channel_0_Down"},
};

/* A linear search that returns the first matching name. An unknown id gets "<Not defined>", never
   NULL, so a trace can always print the result. */
const char *opcode2string(int id)
{
	size_t i;

	for (i = 0; i < ARRAY_SIZE(opcode_names); i++)
		if (opcode_names[i].id == id)
			return opcode_names[i].name;
	return "<Not defined>";
}
